#include "sim/HttpClient.h"

#include <curl/curl.h>

#include <memory>

namespace vestra_sim {

namespace {

// libcurl's global state, taken for one call and given back after it. libcurl
// counts these and takes them from several threads at once, so giving ours
// back never pulls the library from under another user (the plug-in keeps its
// own for the process's life), and nothing of ours is left to undo when the
// simulated SDK is unloaded or the process ends.
class LibcurlInUse {
 public:
  LibcurlInUse() : initialised_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~LibcurlInUse() {
    if (initialised_) curl_global_cleanup();
  }
  LibcurlInUse(const LibcurlInUse&) = delete;
  LibcurlInUse& operator=(const LibcurlInUse&) = delete;

  bool initialised() const { return initialised_; }

 private:
  const bool initialised_;
};

struct EasyCleanup {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct ListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// The response body as it arrives, up to kMaxResponseBodyBytes.
struct BodyReader {
  std::string body;
  const char* refusal = nullptr;  // why the body was not taken whole

  // libcurl's write callback: taking fewer bytes than given ends the exchange.
  static size_t Take(char* data, size_t size, size_t count, void* self) {
    auto* reader = static_cast<BodyReader*>(self);
    const size_t bytes = size * count;
    if (bytes > kMaxResponseBodyBytes - reader->body.size()) {
      reader->refusal = "response body above 16 MiB";
      return 0;
    }
    try {
      reader->body.append(data, bytes);
    } catch (...) {  // nothing may be thrown through libcurl
      reader->refusal = "out of memory for the response body";
      return 0;
    }
    return bytes;
  }
};

bool Fail(std::string* error, const std::string& text) {
  *error = text;
  return false;
}

// The URL of target at host:port, built from its parts so that host is taken
// as a host alone: one that holds a path, a port, user information or
// anything else a host name cannot is refused.
std::unique_ptr<CURLU, UrlCleanup> UrlOf(const std::string& host, int port, const std::string& target) {
  std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  if (!url) return nullptr;
  const bool ipv6 = host.find(':') != std::string::npos;
  const size_t question = target.find('?');
  const std::string path = target.substr(0, question);
  const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
  const bool built = curl_url_set(url.get(), CURLUPART_SCHEME, "http", 0) == CURLUE_OK &&
                     curl_url_set(url.get(), CURLUPART_HOST, (ipv6 ? "[" + host + "]" : host).c_str(), 0) ==
                         CURLUE_OK &&
                     curl_url_set(url.get(), CURLUPART_PORT, std::to_string(port).c_str(), 0) == CURLUE_OK &&
                     curl_url_set(url.get(), CURLUPART_PATH, path.c_str(), 0) == CURLUE_OK &&
                     (query.empty() || curl_url_set(url.get(), CURLUPART_QUERY, query.c_str(), 0) == CURLUE_OK);
  return built ? std::move(url) : nullptr;
}

}  // namespace

bool Post(const std::string& host, int port, const std::string& target, const std::string& body,
          const std::vector<std::string>& headers, int timeoutMs, HttpResponse* response,
          std::string* error) {
  if (target.empty() || target[0] != '/') return Fail(error, "target must start with '/'");
  const LibcurlInUse libcurl;
  if (!libcurl.initialised()) return Fail(error, "libcurl cannot be initialised");
  const std::unique_ptr<CURLU, UrlCleanup> url = UrlOf(host, port, target);
  if (!url) return Fail(error, "not a host name or address, or not a port: " + host + " " + std::to_string(port));

  // An empty Expect: the body goes with the request, never waiting for a
  // 100 Continue.
  std::unique_ptr<curl_slist, ListCleanup> lines(curl_slist_append(nullptr, "Expect:"));
  if (!lines || curl_slist_append(lines.get(), "Content-Type: application/json") == nullptr)
    return Fail(error, "out of memory");
  for (const std::string& header : headers) {
    const size_t lineBreak = header.find_first_of("\r\n");
    if (lineBreak != std::string::npos)
      return Fail(error, "a header holds a line break: " + header.substr(0, lineBreak));
    if (curl_slist_append(lines.get(), header.c_str()) == nullptr) return Fail(error, "out of memory");
  }

  // Declared before the handle, which uses them until it is cleaned up.
  BodyReader reader;
  char failure[CURL_ERROR_SIZE] = {};
  const std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
  if (!easy) return Fail(error, "libcurl cannot make a handle");
  CURL* const e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeoutMs > 0 ? timeoutMs : 1));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, lines.get());
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &BodyReader::Take);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reader);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, failure);

  const CURLcode result = curl_easy_perform(e);
  if (reader.refusal != nullptr) return Fail(error, reader.refusal);
  if (result != CURLE_OK)
    return Fail(error, failure[0] != '\0' ? std::string(failure) : std::string(curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  response->status = static_cast<int>(status);
  response->body = std::move(reader.body);
  return true;
}

}  // namespace vestra_sim
