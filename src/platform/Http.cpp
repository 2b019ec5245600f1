#include "platform/Http.h"

#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/CertificateNames.h"
#include "core/Error.h"
#include "platform/Certificates.h"

namespace mirevo {

namespace {

// curl_global_init is not thread-safe; every session passes through here first.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw Error("Não foi possível iniciar a biblioteca HTTP (libcurl).");
  });
}

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

struct HttpSession::Impl {
  std::unique_ptr<CURL, CurlDeleter> handle;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errorText[CURL_ERROR_SIZE] = {};
  long long maxBodyBytes = 0;
  std::string caBundle;  // the authorities handed over in memory (see setCaFile)

  // State of the request under way.
  HttpAnswer answer;
  const BodySink* sink = nullptr;
  long long received = 0;
  bool tooLarge = false;
  std::exception_ptr sinkError;
  std::string nameError;  // a server certificate that does not name the host

  template <typename T>
  void set(CURLoption option, T value) {
    const CURLcode rc = curl_easy_setopt(handle.get(), option, value);
    if (rc != CURLE_OK) throw Error(curl_easy_strerror(rc));
  }

  static size_t OnHeader(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * count);
    // Every answer, a redirect or an interim one included, begins with its status line;
    // the last one seen belongs to the answer that ends the request (RFC 9112, 4).
    if (StartsWith(line, "HTTP/")) {
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      self->answer.statusLine = std::string(line);
    }
    return size * count;
  }

  // Called once the connection is made and before the request goes out (a connection that
  // is used again included): where the TLS layer cannot match every kind of name, the
  // server's certificate must name the host by the same rules as on Linux, or nothing is
  // sent.
  static int OnPreRequest(void* user, char*, char*, int, int) {
    auto* self = static_cast<Impl*>(user);
    try {
      self->nameError = self->certificateNameError();
    } catch (const std::exception& e) {
      self->nameError = e.what();
    }
    return self->nameError.empty() ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
  }

  std::string certificateNameError() {
    char* url = nullptr;
    curl_easy_getinfo(handle.get(), CURLINFO_EFFECTIVE_URL, &url);
    struct UrlFree {
      void operator()(CURLU* u) const { curl_url_cleanup(u); }
    };
    struct TextFree {
      void operator()(char* t) const { curl_free(t); }
    };
    std::unique_ptr<CURLU, UrlFree> parsed(curl_url());
    char* scheme = nullptr;
    char* host = nullptr;
    if (!url || !parsed || curl_url_set(parsed.get(), CURLUPART_URL, url, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK ||
        curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
      return "SSL: the address of the request could not be read";
    const std::unique_ptr<char, TextFree> ownedScheme(scheme), ownedHost(host);
    if (std::string_view(scheme) != "https") return {};

    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(handle.get(), CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
        !session->internals)
      return "SSL: the server's certificate could not be read";
    const std::optional<CertificateNames> names = TlsServerCertificateNames(session->internals);
    if (!names) return "SSL: the server's certificate could not be read";
    std::string target = host;
    if (target.size() >= 2 && target.front() == '[' && target.back() == ']')
      target = target.substr(1, target.size() - 2);
    if (CertificateNamesHost(*names, target)) return {};
    return CertificateNameMismatchText(*names, target);
  }

  static size_t OnBody(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    const size_t n = size * count;
    self->received += static_cast<long long>(n);
    if (self->maxBodyBytes > 0 && self->received > self->maxBodyBytes) {
      self->tooLarge = true;
      return 0;
    }
    curl_easy_getinfo(self->handle.get(), CURLINFO_RESPONSE_CODE, &self->answer.status);
    try {
      if (!(*self->sink)(self->answer, std::string_view(data, n))) {
        self->answer.stoppedBySink = true;
        return 0;
      }
    } catch (...) {
      self->sinkError = std::current_exception();
      return 0;
    }
    return n;
  }
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  InitCurlOnce();
  impl_->handle.reset(curl_easy_init());
  if (!impl_->handle) throw Error("Não foi possível iniciar uma sessão HTTP (libcurl).");
  impl_->set(CURLOPT_ERRORBUFFER, impl_->errorText);
  // The program may run the request on a worker thread: no signals for name look-ups.
  impl_->set(CURLOPT_NOSIGNAL, 1L);
  impl_->set(CURLOPT_PROTOCOLS_STR, "http,https");
  impl_->set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  impl_->set(CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  impl_->set(CURLOPT_HEADERDATA, impl_.get());
  impl_->set(CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  impl_->set(CURLOPT_WRITEDATA, impl_.get());
  impl_->set(CURLOPT_SSL_VERIFYPEER, 1L);
  impl_->set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!TlsLayerMatchesEveryName()) {
    // The chain is still checked by the TLS layer; the names are checked in OnPreRequest.
    impl_->set(CURLOPT_SSL_VERIFYHOST, 0L);
    impl_->set(CURLOPT_PREREQFUNCTION, &Impl::OnPreRequest);
    impl_->set(CURLOPT_PREREQDATA, impl_.get());
  }
  // Schannel checks revocation too, and by default fails a certificate whose authority
  // names no revocation list (an installation's own authority from ca_file) or whose list
  // cannot be fetched; a certificate that is listed as revoked still fails. OpenSSL
  // checks no revocation and ignores this.
  impl_->set(CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
  impl_->set(CURLOPT_FOLLOWLOCATION, 0L);
}

HttpSession::~HttpSession() = default;

void HttpSession::setUserAgent(const std::string& userAgent) {
  impl_->set(CURLOPT_USERAGENT, userAgent.c_str());
}

void HttpSession::setHeaders(const std::vector<std::string>& headerLines) {
  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const std::string& line : headerLines) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw Error("Memória insuficiente para os cabeçalhos HTTP.");
    list.release();
    list.reset(grown);
  }
  impl_->set(CURLOPT_HTTPHEADER, list.get());
  impl_->headers = std::move(list);
}

void HttpSession::setMaxRedirects(int maxRedirects) {
  impl_->set(CURLOPT_FOLLOWLOCATION, maxRedirects > 0 ? 1L : 0L);
  impl_->set(CURLOPT_MAXREDIRS, static_cast<long>(maxRedirects));
}

void HttpSession::setTimeouts(int connectSeconds, int stallSeconds) {
  impl_->set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectSeconds));
  impl_->set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  impl_->set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallSeconds));
}

void HttpSession::setCaFile(const std::string& path) {
  if (path.empty()) return;
  // With OpenSSL, CAINFO replaces the default bundle file; the default CA path (Debian's
  // /etc/ssl/certs) stays in force, so the system's authorities are still trusted.
  // Schannel would trust the file alone: it gets the system's roots and the file's.
  impl_->caBundle = CaBundleWithSystemRoots(path);
  if (impl_->caBundle.empty()) {
    impl_->set(CURLOPT_CAINFO, path.c_str());
    return;
  }
  curl_blob blob{impl_->caBundle.data(), impl_->caBundle.size(), CURL_BLOB_NOCOPY};
  impl_->set(CURLOPT_CAINFO_BLOB, &blob);
}

void HttpSession::enableCookies() {
  // An empty cookie file name turns the cookie engine on without reading any file.
  impl_->set(CURLOPT_COOKIEFILE, "");
}

void HttpSession::useHttp11Only() { impl_->set(CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1); }

void HttpSession::setMaxBodyBytes(long long maxBytes) {
  impl_->maxBodyBytes = maxBytes;
  impl_->set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
}

HttpAnswer HttpSession::get(const std::string& url, const BodySink& sink) {
  Impl& s = *impl_;
  s.answer = HttpAnswer{};
  s.sink = &sink;
  s.received = 0;
  s.tooLarge = false;
  s.sinkError = nullptr;
  s.nameError.clear();
  s.errorText[0] = '\0';
  s.set(CURLOPT_URL, url.c_str());
  s.set(CURLOPT_HTTPGET, 1L);

  const CURLcode rc = curl_easy_perform(s.handle.get());
  s.sink = nullptr;
  curl_easy_getinfo(s.handle.get(), CURLINFO_RESPONSE_CODE, &s.answer.status);
  if (s.sinkError) std::rethrow_exception(s.sinkError);
  if (s.answer.stoppedBySink) return s.answer;
  if (s.tooLarge) throw Error(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED));
  if (rc != CURLE_OK && !s.nameError.empty()) throw Error(s.nameError);
  if (rc != CURLE_OK) throw Error(s.errorText[0] != '\0' ? s.errorText : curl_easy_strerror(rc));
  return s.answer;
}

HttpAnswer HttpSession::get(const std::string& url, std::string& body) {
  body.clear();
  return get(url, [&body](const HttpAnswer&, std::string_view piece) {
    body.append(piece);
    return true;
  });
}

}  // namespace mirevo
