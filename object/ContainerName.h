// Container names of keys and certificates: 40 upper-case hex digits of a SHA-1 digest plus a
// NUL, or the label itself.
#pragma once

#include <cstddef>

#include "object/CP11ObjBase.h"

// Stores the SHA-1 name of the bytes as CKA_CONTAINER_NAME (value length 41).
CK_RV SetHashedContainerName(CP11ObjBase& obj, const CK_BYTE* data, size_t length);
// Label-based name: the label plus a NUL, or its upper-case hex plus a NUL when the label holds
// a zero byte. An empty label falls back to the hashed label; a missing one gives
// CKR_TEMPLATE_INCOMPLETE.
CK_RV SetLabelContainerName(CP11ObjBase& obj);
// The hashed label (any length); CKR_TEMPLATE_INCOMPLETE for a missing or empty label.
CK_RV SetHashedLabelContainerName(CP11ObjBase& obj);
// True when the object's CKA_CONTAINER_NAME holds a real name (more than a lone NUL).
bool HasContainerName(const CP11ObjBase& obj);
// True when a key can get its container name before it exists on the token: it already has
// one, or it has a non-empty label to make it from.
bool CanMakeContainerName(const CP11ObjBase& obj);
