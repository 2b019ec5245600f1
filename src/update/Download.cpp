#include "update/Download.h"

#include <cstdio>
#include <memory>

#include "core/Error.h"
#include "core/Http.h"
#include "platform/Files.h"
#include "update/Signature.h"

namespace mirevo {

namespace {

// A signature is one line of base64; anything longer is not one.
constexpr long long kMaxSignatureBytes = 4096;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

bool IsSuccess(long status) { return status >= 200 && status <= 299; }

std::string StatusMessage(const HttpAnswer& answer) {
  if (!answer.statusLine.empty()) return answer.statusLine;
  return "HTTP " + std::to_string(answer.status);
}

// Deletes the file when it goes, unless told that the file was taken over.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  ~PartialFile() {
    if (!kept_) RemoveFile(path_);
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  const std::string& path() const { return path_; }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

void ConfigureForDownloadSite(HttpSession& session, const DeploySettings& deploy,
                              const DownloadOptions& options) {
  session.setHeaders({std::string("Accept: ") + kDownloadAccept});
  session.setUserAgent(kDownloadUserAgent);
  session.setMaxRedirects(0);
  session.setTimeouts(options.connectTimeoutSeconds, options.stallTimeoutSeconds);
  session.setCaFile(deploy.caFile);
  session.useHttp11Only();
}

// Streams the body of a 2xx answer into the file; any other answer fails with its
// status line, and its body is never written.
void FetchInto(HttpSession& session, const std::string& url, const std::string& path) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
  if (!file) throw Error("Não foi possível criar o arquivo " + path);
  session.setMaxBodyBytes(kMaxSignedFileBytes);
  const HttpAnswer answer =
      session.get(url, [&](const HttpAnswer& current, std::string_view piece) {
        if (!IsSuccess(current.status)) return false;
        if (std::fwrite(piece.data(), 1, piece.size(), file.get()) != piece.size())
          throw Error("Erro ao gravar o arquivo " + path);
        return true;
      });
  if (!IsSuccess(answer.status)) throw Error(StatusMessage(answer));
  if (std::fclose(file.release()) != 0) throw Error("Erro ao gravar o arquivo " + path);
}

std::string FetchSignature(HttpSession& session, const std::string& url,
                           const std::string& fileName) {
  const std::string refused = "o arquivo " + fileName + " não foi aceito e foi excluído";
  session.setMaxBodyBytes(kMaxSignatureBytes);
  std::string text;
  HttpAnswer answer;
  try {
    answer = session.get(url, text);
  } catch (const Error& e) {
    throw Error("Não foi possível obter a assinatura: " + refused + " (" + fileName +
                ".sig: " + e.what() + ")");
  }
  if (!IsSuccess(answer.status))
    throw Error("Assinatura não encontrada: " + refused + " (" + fileName +
                ".sig: " + StatusMessage(answer) + ")");
  return text;
}

}  // namespace

void BaixarArquivo(const DeploySettings& deploy, const std::string& fileName,
                   const std::string& targetFolder, const std::string& programFolder,
                   const DownloadOptions& options) {
  const std::string folder = targetFolder.empty() ? programFolder : targetFolder;
  const std::string target = folder + fileName;
  if (FileExists(target)) return;
  // Without the maker's key nothing could be accepted: ask the site for nothing.
  RequireReleasePublicKey(deploy.publicKey);

  HttpSession session;
  ConfigureForDownloadSite(session, deploy, options);
  const std::string url = deploy.downloadUrl + "/Donwloads/" + fileName;

  PartialFile partial(target + ".part");
  FetchInto(session, url, partial.path());
  const std::string signature = FetchSignature(session, url + ".sig", fileName);
  if (!VerifyReleaseSignature(deploy.publicKey, partial.path(), signature))
    throw Error("Assinatura inválida: o arquivo " + fileName + " não foi aceito e foi excluído.");

  if (options.executable && !MakeExecutable(partial.path()))
    throw Error("Não foi possível tornar executável o arquivo " + target);
  if (!RenameFile(partial.path(), target))
    throw Error("Não foi possível gravar o arquivo " + target);
  partial.keep();
}

}  // namespace mirevo
