// Text forms the service reads from the client: percent-encoded form bodies, service paths and the multipart
// boundary parameter. Pure functions; any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace sbServer {

// Decodes every "%XX" with two hex digits into its byte with the protocol's decoder (sbProtocol::PercentDecode);
// any other '%' and every '+' stay as they are (the client encodes a space as %20, and a raw name may hold a
// literal '+' or '%'). False when a decoded byte is NUL: such a text names nothing and is refused.
bool DecodeFormText(const std::string& text, std::string& decoded);

// Splits an application/x-www-form-urlencoded body at '&' and each pair at its first '=', decoding both sides
// into fields. A key that comes twice keeps its first value; a pair without '=' has an empty value. False when a
// key or a value decodes to a NUL byte (fields then holds the pairs before it).
bool ParseForm(const std::string& body, std::map<std::string, std::string>& fields);

// Splits a service path ("/docs/Plan.doc", "docs/", "" for the account's top folder) into its elements. Empty
// elements (leading, trailing or doubled '/') are dropped. Returns false when an element is not an accepted item
// name or the text holds a NUL byte: such a path never names anything inside the account.
bool SplitServicePath(const std::string& path, std::vector<std::string>& elements);

// The boundary parameter of a multipart Content-Type value, separated from the type by ';' or ',' and possibly
// quoted. Returns false when there is none or it is not 1 to 70 printable characters.
bool ParseBoundary(const std::string& contentType, std::string& boundary);

// Case-insensitive ASCII equality, for header and form names.
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace sbServer
