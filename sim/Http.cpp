/*
 * Parses one HTTP/1.1 request from the front of a buffer that grows as bytes arrive, and writes
 * JSON responses. A caller calls ParseRequest again after each read until it gets kComplete, then
 * drops the consumed bytes, so pipelined requests are taken one by one. The head is split into
 * request line and headers, header names are lower-cased into a map, and the body is taken by
 * Content-Length alone, any Transfer-Encoding being refused. Size limits are checked before
 * waiting for more bytes, so an endless head or a huge declared body ends the parse early.
 */
#include "sim/Http.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace vestra_sim {

namespace {

std::string Lower(std::string text) {
  // tolower needs a value representable as unsigned char, so bytes above 0x7f are cast first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  // Only spaces and tabs are trimmed; a value of only blanks becomes "".
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// Reads "Name: value" lines from head (after the first line) into *headers.
bool ParseHeaders(const std::string& head, size_t from, std::map<std::string, std::string>* headers) {
  while (from < head.size()) {
    size_t end = head.find("\r\n", from);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(from, end - from);
    // Skips the "\r\n" ending the line; empty lines are skipped rather than ending the loop.
    from = end + 2;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    // A line without a colon, or with an empty name such as ": x", makes the whole head bad.
    if (colon == std::string::npos || colon == 0) return false;
    (*headers)[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  return true;
}

// Parses a Content-Length value; false for anything but plain decimal digits.
bool ParseLength(const std::string& text, size_t* length) {
  // At most 12 digits keeps the value below 10^12, so strtoull cannot overflow; a sign, blank or
  // hex digit, as in "+5" or "0x10", is refused as bad, not as too large.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *length = static_cast<size_t>(std::strtoull(text.c_str(), nullptr, 10));
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    default: return "Error";
  }
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::QueryParam(const std::string& name) const {
  size_t from = 0;
  // The "<=" also examines the empty piece after a trailing '&' or in an empty query; for "x=1&y",
  // QueryParam("y") finds "y" with no '=' and returns "".
  while (from <= query.size()) {
    size_t end = query.find('&', from);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(from, end - from);
    const size_t eq = pair.find('=');
    // When eq is npos, substr(0, npos) is the whole pair, so a bare name matches and yields "".
    if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
    from = end + 1;
  }
  return "";
}

ParseStatus ParseRequest(const std::string& buffer, HttpRequest* request, size_t* consumed) {
  const size_t headEnd = buffer.find("\r\n\r\n");
  if (headEnd == std::string::npos)
    return buffer.size() > kMaxHeadBytes ? ParseStatus::kTooLarge : ParseStatus::kIncomplete;
  if (headEnd > kMaxHeadBytes) return ParseStatus::kTooLarge;

  const size_t lineEnd = buffer.find("\r\n");
  const std::string line = buffer.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  // The target lies between the first and last spaces, so "POST /a?b=1 HTTP/1.1" gives method
  // "POST" and target "/a?b=1"; only the "HTTP/" prefix of the version is checked.
  if (sp1 == std::string::npos || sp2 == sp1 || line.compare(sp2 + 1, 5, "HTTP/") != 0)
    return ParseStatus::kBad;

  HttpRequest parsed;
  parsed.method = line.substr(0, sp1);
  parsed.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  if (parsed.target.empty() || parsed.target[0] != '/') return ParseStatus::kBad;
  const size_t question = parsed.target.find('?');
  parsed.path = parsed.target.substr(0, question);
  if (question != std::string::npos) parsed.query = parsed.target.substr(question + 1);
  if (!ParseHeaders(buffer.substr(0, headEnd), lineEnd + 2, &parsed.headers)) return ParseStatus::kBad;
  // Any Transfer-Encoding is refused because only Content-Length bodies are read.
  if (!parsed.Header("transfer-encoding").empty()) return ParseStatus::kBad;

  size_t length = 0;
  const std::string lengthText = parsed.Header("content-length");
  // A request without Content-Length has an empty body.
  if (!lengthText.empty() && !ParseLength(lengthText, &length)) return ParseStatus::kBad;
  if (length > kMaxBodyBytes) return ParseStatus::kTooLarge;
  // The head, its four-byte blank line and the body: a head ending at offset 100 with
  // Content-Length 10 needs 114 bytes.
  const size_t total = headEnd + 4 + length;
  if (buffer.size() < total) return ParseStatus::kIncomplete;
  parsed.body = buffer.substr(headEnd + 4, length);
  *request = std::move(parsed);
  *consumed = total;
  return ParseStatus::kComplete;
}

std::string HostAndPort(const std::string& host, int port) {
  // Any colon is taken as IPv6, so ("::1", 8080) gives "[::1]:8080" and ("cam.local", 80) gives
  // "cam.local:80".
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string FormatResponse(int status, const std::string& body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Without close the head ends right after Content-Length, leaving the connection open.
  out += close ? "Connection: close\r\n\r\n" : "\r\n";
  out += body;
  return out;
}

}  // namespace vestra_sim
