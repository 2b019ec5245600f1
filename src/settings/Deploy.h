#pragma once

#include <chrono>
#include <string>

namespace mirevo {

// Values the maker sets per installation, read from deploy.ini in the program folder.
// The program never writes this file. Missing keys take the defaults below; an
// operation that needs a value without a default fails with a clear message
// (the Require* functions).
struct DeploySettings {
  std::string ftpHost;
  int ftpPort = 21;
  std::string ftpUser;
  std::string ftpPassword;  // never logged or shown
  // [ftp] tls=explicit: FTPS (RFC 4217); off (the default) keeps plain FTP.
  bool ftpTls = false;
  std::string ftpCaFile;       // [ftp] ca_file: extra authorities for the store
  std::string ftpFingerprint;  // [ftp] fingerprint: the store certificate's SHA-256
  // [ftp] verify=readback: each stored copy is fetched back and compared.
  bool ftpVerifyReadback = false;
  // [archive] recipients: age X25519 recipients; set, the copies are encrypted to them.
  std::string archiveRecipients;
  std::string passwordPrefix;
  std::string pwdDigits;
  std::string reportUrl = "https://service.example.com";
  std::string downloadUrl = "http://downloads.example.com";
  std::string caFile;     // optional extra CA bundle for HTTPS
  std::string publicKey;  // base64 of the 32-byte Ed25519 release key
  // [backup] stall_minutes: a dump tool that writes nothing for this long is ended and the
  // run fails. Minutes, a fraction allowed ("0.5", "0,5"), above zero and at most a day.
  std::chrono::milliseconds stallLimit{std::chrono::minutes(10)};

  // Reads <programFolder>deploy.ini anew; a missing file gives the defaults.
  static DeploySettings Load(const std::string& programFolder);
  // The same from a deploy.ini named by its path (the maker's tools).
  static DeploySettings LoadFile(const std::string& path);

  // The database password pieces; raise when deploy.ini lacks them or they are malformed.
  const std::string& requirePasswordPrefix() const;
  const std::string& requirePwdDigits() const;
  // The FTP account; raises when host or user is missing.
  void requireFtpAccount() const;
};

// Password assembly: prefix, trimmed SERVIDOR/password, decoded SERVIDOR/pwd.
// Raises "'<c>' is not a valid integer value" for a pwd character that is not a digit.
std::string AssemblePassword(const std::string& iniPath, const DeploySettings& deploy);

}  // namespace mirevo
