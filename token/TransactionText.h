// The text of a SignData transaction as the token's screen shows it.
#pragma once

#include <string>

class TiXmlNode;

// Parses the NUL-terminated data and collects the named elements; 1 for a SignData document.
int BuildNamedTransactionText(const char* data);
// Appends "name" attributes (and, inside Fields, the field texts) of node and its children.
void AppendNamedElementText(const TiXmlNode* node, bool insideFields, std::string& out);
