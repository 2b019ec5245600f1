#pragma once

#include <string>

#include "settings/Deploy.h"

namespace mirevo {

// How a download behaves where the download site gives no rule of its own.
struct DownloadOptions {
  // Reaching the site may take this long; once connected, a transfer that moves less
  // than one byte per second for stallSeconds fails (a site that stopped answering).
  int connectTimeoutSeconds = 60;
  int stallTimeoutSeconds = 60;
  // The accepted file gets mode 0755 before it takes its name (the dump tool).
  bool executable = false;
};

// The headers that every request to the download site carries.
inline constexpr const char* kDownloadAccept =
    "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
inline constexpr const char* kDownloadUserAgent =
    "Mozilla/5.0 (Windows NT 6.1; WOW64; rv:12.0) Gecko/20100101 Firefox/12.0";

// Fetches <download_url>/Donwloads/<fileName> into the target folder (the program folder
// when the target folder is empty; either one ends in a path separator). Does nothing
// when the target file exists already.
//
// One GET with the Accept and User-Agent above; a redirect is not followed. Any answer
// but a 2xx fails with the server's status line as its message ("HTTP/1.1 404 Not
// Found"), and nothing of that answer's body is written. The body goes to disk as it
// arrives, into "<fileName>.part" beside the target.
//
// The file is accepted only when <fileName>.sig from the same site is the maker's
// signature of its bytes (deploy.ini [update] public_key); only then does it take its
// name, so the target never holds a partial or unsigned file, even after a crash. On
// any failure the partial file is deleted and the error goes on to the caller.
void BaixarArquivo(const DeploySettings& deploy, const std::string& fileName,
                   const std::string& targetFolder, const std::string& programFolder,
                   const DownloadOptions& options = {});

// Fetches and verifies like BaixarArquivo, but always: a file of that name is replaced.
// Gives the bytes that passed the signature check, so that the caller uses exactly those
// and never the file again, which another process could have changed or put there.
std::string BaixarArquivoVerificado(const DeploySettings& deploy, const std::string& fileName,
                                    const std::string& targetFolder,
                                    const std::string& programFolder,
                                    const DownloadOptions& options = {});

}  // namespace mirevo
