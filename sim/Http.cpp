#include "sim/Http.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "platform/Socket.h"

namespace vestra_sim {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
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
    from = end + 2;
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    (*headers)[Lower(line.substr(0, colon))] = Trim(line.substr(colon + 1));
  }
  return true;
}

// Parses a Content-Length value; false for anything but plain decimal digits.
bool ParseLength(const std::string& text, size_t* length) {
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

using Clock = std::chrono::steady_clock;

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

bool SendAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t sent = 0;
  while (sent < data.size()) {
    const long n = vestra_platform::Send(fd, data.data() + sent, data.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (n < 0 && vestra_platform::LastCallWouldBlock()) {
      if (!vestra_platform::WaitWritable(fd, RemainingMs(deadline))) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Reads the response; stops at the end of its Content-Length body or when the
// server closes the connection.
bool ReadResponse(int fd, Clock::time_point deadline, HttpResponse* response, std::string* error) {
  std::string data;
  size_t headEnd = std::string::npos;
  size_t want = std::string::npos;
  char chunk[16384];
  for (;;) {
    if (headEnd == std::string::npos) {
      headEnd = data.find("\r\n\r\n");
      if (headEnd == std::string::npos && data.size() > kMaxHeadBytes) break;
      if (headEnd != std::string::npos) {
        std::map<std::string, std::string> headers;
        const size_t lineEnd = data.find("\r\n");
        if (!ParseHeaders(data.substr(0, headEnd), lineEnd + 2, &headers)) break;
        const auto length = headers.find("content-length");
        size_t n = 0;
        if (length != headers.end() && ParseLength(length->second, &n)) want = headEnd + 4 + n;
      }
    }
    if (want != std::string::npos && data.size() >= want) break;
    const long n = vestra_platform::Recv(fd, chunk, sizeof chunk);
    if (n > 0) {
      data.append(chunk, static_cast<size_t>(n));
      if (data.size() > kMaxHeadBytes + 64 * kMaxBodyBytes) break;
    } else if (n == 0) {
      break;
    } else if (vestra_platform::LastCallWouldBlock()) {
      if (!vestra_platform::WaitReadable(fd, RemainingMs(deadline))) {
        *error = "no complete response in time";
        return false;
      }
    } else {
      *error = "connection broke: " + vestra_platform::LastErrorText();
      return false;
    }
  }
  if (headEnd == std::string::npos || data.compare(0, 5, "HTTP/") != 0) {
    *error = "malformed response";
    return false;
  }
  const size_t space = data.find(' ');
  if (space == std::string::npos || space > headEnd) {
    *error = "malformed status line";
    return false;
  }
  response->status = std::atoi(data.c_str() + space + 1);
  const size_t bodyEnd = want == std::string::npos ? data.size() : want;
  if (bodyEnd > data.size()) {
    *error = "response body cut short";
    return false;
  }
  response->body = data.substr(headEnd + 4, bodyEnd - headEnd - 4);
  return true;
}

}  // namespace

std::string HttpRequest::Header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string HttpRequest::QueryParam(const std::string& name) const {
  size_t from = 0;
  while (from <= query.size()) {
    size_t end = query.find('&', from);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(from, end - from);
    const size_t eq = pair.find('=');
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
  if (!parsed.Header("transfer-encoding").empty()) return ParseStatus::kBad;

  size_t length = 0;
  const std::string lengthText = parsed.Header("content-length");
  if (!lengthText.empty() && !ParseLength(lengthText, &length)) return ParseStatus::kBad;
  if (length > kMaxBodyBytes) return ParseStatus::kTooLarge;
  const size_t total = headEnd + 4 + length;
  if (buffer.size() < total) return ParseStatus::kIncomplete;
  parsed.body = buffer.substr(headEnd + 4, length);
  *request = std::move(parsed);
  *consumed = total;
  return ParseStatus::kComplete;
}

std::string HostAndPort(const std::string& host, int port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string FormatResponse(int status, const std::string& body, bool close) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  out += "Content-Type: application/json; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += close ? "Connection: close\r\n\r\n" : "\r\n";
  out += body;
  return out;
}

bool Post(const std::string& host, int port, const std::string& target, const std::string& body,
          const std::string& headers, int timeoutMs, HttpResponse* response, std::string* error) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  const int fd = vestra_platform::Connect(host, port, RemainingMs(deadline), error);
  if (fd < 0) return false;
  std::string request = "POST " + target + " HTTP/1.1\r\nHost: " + HostAndPort(host, port) +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n" + headers + "\r\n" +
                        body;
  bool ok = SendAll(fd, request, deadline);
  if (!ok) *error = "cannot send the request";
  ok = ok && ReadResponse(fd, deadline, response, error);
  vestra_platform::Close(fd);
  return ok;
}

}  // namespace vestra_sim
