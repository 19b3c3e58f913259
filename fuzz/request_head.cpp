// Fuzz target: the reference service's request-head parser (request line, header lines, Content-Length), given
// the input as the head text the connection read. A head it accepts must be usable as the server uses it.
// Single-threaded: libFuzzer's thread only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "HttpServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string head = skybin_fuzz::Text(data, size);
  sbServer::HttpRequest request;
  int status = sbServer::HttpParseRequestHead(head, request);
  if (status != 0) {
    if (status < 400 || status > 599) __builtin_trap();
    return 0;
  }
  if (request.method.empty() || request.path.empty() || request.path[0] != '/') __builtin_trap();
  if (request.version != "HTTP/1.0" && request.version != "HTTP/1.1") __builtin_trap();
  if (request.contentLength < -1) __builtin_trap();
  for (const auto& header : request.headers) {
    if (header.first.empty() || request.Header(header.first) == nullptr) __builtin_trap();
  }
  request.Header("Content-Type");
  request.Header("Host");
  return 0;
}
