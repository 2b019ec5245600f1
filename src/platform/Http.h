#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// A thin owner of one libcurl easy handle: the settings that the downloads and the
// web-service report need, a GET whose body goes to a sink as it arrives, and curl's
// failures turned into our Error with curl's own text.
namespace mirevo {

// The answer that ended a request (after any redirects that were followed).
struct HttpAnswer {
  long status = 0;             // 200, 404, ...
  std::string statusLine;      // "HTTP/1.1 404 Not Found", without the line end
  bool stoppedBySink = false;  // the body sink asked to stop: the body is incomplete
};

class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Settings kept for every later request of this session.
  void setUserAgent(const std::string& userAgent);
  // Whole header lines ("Accept: ..."), sent with every request.
  void setHeaders(const std::vector<std::string>& headerLines);
  // 0: a redirect answer is returned like any other answer. n > 0: up to n redirects are
  // followed, and one more fails the request.
  void setMaxRedirects(int maxRedirects);
  // Connecting may take connectSeconds; once connected, the request fails when less than
  // one byte per second has moved for stallSeconds (a stalled send or receive).
  void setTimeouts(int connectSeconds, int stallSeconds);
  // An extra CA bundle for HTTPS; the system's certificates stay trusted as well.
  void setCaFile(const std::string& path);
  // Keeps the cookies that servers set, in memory, and sends them back (RFC 6265)
  // for the life of the session.
  void enableCookies();
  // Speaks HTTP/1.1 only (no HTTP/2 over TLS), so that every answer has a status line
  // with its reason phrase.
  void useHttp11Only();
  // A body larger than this fails the request, before it comes when the server names its
  // length, else as soon as it goes beyond (0: no limit).
  void setMaxBodyBytes(long long maxBytes);

  // Called with each piece of the body, the final answer's status already known. Returns
  // false to stop the transfer: get() then returns with stoppedBySink set.
  using BodySink = std::function<bool(const HttpAnswer& answer, std::string_view piece)>;

  // Sends a GET for the address. Returns the answer that ended it, whatever its status.
  // Raises Error with curl's text when the server cannot be reached or the exchange
  // breaks off; rethrows what the sink threw.
  HttpAnswer get(const std::string& url, const BodySink& sink);
  // The same, with the body collected into a text.
  HttpAnswer get(const std::string& url, std::string& body);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mirevo
