// A PKCS#11 attribute template that keeps its own copies of the values, so a client builds
// the template of an object or a key pair in one expression instead of a local per value.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "runtime/pkcs11.h"

namespace hmtest {

class AttributeList {
public:
    using Value = std::vector<CK_BYTE>;

    AttributeList& Add(CK_ATTRIBUTE_TYPE type, const void* value, size_t length) {
        const auto* bytes = static_cast<const CK_BYTE*>(value);
        m_values.emplace_back(type, Value(bytes, bytes + length));
        return *this;
    }
    // A one-byte CK_BBOOL; CK_TRUE unless told otherwise.
    AttributeList& Flag(CK_ATTRIBUTE_TYPE type, CK_BBOOL value = CK_TRUE) {
        return Add(type, &value, 1);
    }
    // Each of the types set to CK_TRUE, in order.
    AttributeList& Flags(std::initializer_list<CK_ATTRIBUTE_TYPE> types) {
        for (CK_ATTRIBUTE_TYPE type : types) Flag(type);
        return *this;
    }
    // A CK_ULONG value: a class, a key type, a length.
    AttributeList& Number(CK_ATTRIBUTE_TYPE type, CK_ULONG value) {
        return Add(type, &value, sizeof value);
    }
    // The characters without a terminating zero.
    AttributeList& Text(CK_ATTRIBUTE_TYPE type, const std::string& text) {
        return Add(type, text.data(), text.size());
    }
    AttributeList& Octets(CK_ATTRIBUTE_TYPE type, const Value& value) {
        return Add(type, value.data(), value.size());
    }
    AttributeList& Append(const AttributeList& more) {
        m_values.insert(m_values.end(), more.m_values.begin(), more.m_values.end());
        return *this;
    }

    // The template; valid until the list changes.
    CK_ATTRIBUTE* data() {
        m_template.clear();
        for (auto& [type, value] : m_values) {
            m_template.push_back({type, value.data(), static_cast<CK_ULONG>(value.size())});
        }
        return m_template.data();
    }
    CK_ULONG size() const { return static_cast<CK_ULONG>(m_values.size()); }

private:
    std::vector<std::pair<CK_ATTRIBUTE_TYPE, Value>> m_values;
    std::vector<CK_ATTRIBUTE> m_template;
};

}  // namespace hmtest
