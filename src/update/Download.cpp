#include "update/Download.h"

#include <memory>

#include "core/Error.h"
#include "platform/Http.h"
#include "platform/FileStreams.h"
#include "platform/Files.h"
#include "update/Signature.h"

namespace mirevo {

namespace {

// A signature is one line of base64; anything longer is not one.
constexpr long long kMaxSignatureBytes = 4096;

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
// status line, and its body is never written. The file is its owner's alone until it has
// been checked: nobody else can change it between the check and its use.
void FetchInto(HttpSession& session, const std::string& url, const std::string& path) {
  std::unique_ptr<OutputFile> file;
  try {
    file = std::make_unique<OutputFile>(path, OutputFile::Access::OwnerOnly);
  } catch (const Error&) {
    throw Error("Não foi possível criar o arquivo " + path);
  }
  const Error writeFailure("Erro ao gravar o arquivo " + path);
  session.setMaxBodyBytes(kMaxSignedFileBytes);
  const HttpAnswer answer =
      session.get(url, [&](const HttpAnswer& current, std::string_view piece) {
        if (!IsSuccess(current.status)) return false;
        try {
          file->write(piece.data(), piece.size());
        } catch (const Error&) {
          throw writeFailure;
        }
        return true;
      });
  if (!IsSuccess(answer.status)) throw Error(StatusMessage(answer));
  try {
    file->close();
  } catch (const Error&) {
    throw writeFailure;
  }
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

std::string BaixarArquivoVerificado(const DeploySettings& deploy, const std::string& fileName,
                                    const std::string& targetFolder,
                                    const std::string& programFolder,
                                    const DownloadOptions& options) {
  const std::string folder = targetFolder.empty() ? programFolder : targetFolder;
  const std::string target = folder + fileName;
  // Without the maker's key nothing could be accepted: ask the site for nothing.
  RequireReleasePublicKey(deploy.publicKey);

  HttpSession session;
  ConfigureForDownloadSite(session, deploy, options);
  const std::string url = deploy.downloadUrl + "/Donwloads/" + fileName;

  PartialFile partial(target + ".part");
  FetchInto(session, url, partial.path());
  const std::string signature = FetchSignature(session, url + ".sig", fileName);
  std::string content;
  if (FileSize(partial.path()) > kMaxSignedFileBytes || !ReadWholeFile(partial.path(), content))
    throw Error("Não foi possível ler o arquivo " + partial.path());
  if (!VerifyReleaseSignatureOfBytes(deploy.publicKey, content, signature))
    throw Error("Assinatura inválida: o arquivo " + fileName + " não foi aceito e foi excluído.");

  // A program that receives the database password: runnable by all, written by its owner
  // alone, whatever the process's umask.
  if (options.executable && !SetFilePermissions(partial.path(), 0755))
    throw Error("Não foi possível tornar executável o arquivo " + target);
  if (!RenameFile(partial.path(), target))
    throw Error("Não foi possível gravar o arquivo " + target);
  partial.keep();
  return content;
}

void BaixarArquivo(const DeploySettings& deploy, const std::string& fileName,
                   const std::string& targetFolder, const std::string& programFolder,
                   const DownloadOptions& options) {
  const std::string folder = targetFolder.empty() ? programFolder : targetFolder;
  if (FileExists(folder + fileName)) return;
  BaixarArquivoVerificado(deploy, fileName, targetFolder, programFolder, options);
}

}  // namespace mirevo
