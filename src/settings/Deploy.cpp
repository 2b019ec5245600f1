/*
 * Reads the per-installation settings from deploy.ini into a DeploySettings, one LerIni call per
 * key, and builds the database password from them. Each value first loses a trailing comment. Text
 * keys replace their default only when not empty. A malformed port, stall limit, TLS mode,
 * fingerprint or verify mode raises while loading, and the require methods raise later, when an
 * operation needs a value that has no default.
 */
#include "settings/Deploy.h"

#include <charconv>
#include <cmath>

#include "core/Error.h"
#include "core/Text.h"
#include "platform/Tls.h"
#include "settings/IniFile.h"

namespace mirevo {

namespace {

// A deploy.ini value without a trailing "; comment" (a ";" at the start of the value or
// after a blank), as the maker's template writes them beside the values.
std::string DeployValue(const std::string& path, const char* section, const char* key) {
  // A ';' starts a comment only at the value's start or after a blank or tab: "abc ; note" gives
  // "abc", "a;b" stays whole and ";x" gives an empty value.
  std::string v = LerIni(path, section, key);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == ';' && (i == 0 || v[i - 1] == ' ' || v[i - 1] == '\t')) {
      v.resize(i);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
      break;
    }
  }
  return v;
}

}  // namespace

DeploySettings DeploySettings::Load(const std::string& programFolder) {
  return LoadFile(programFolder + "deploy.ini");
}

DeploySettings DeploySettings::LoadFile(const std::string& path) {
  DeploySettings d;
  auto text = [&](const char* section, const char* key, std::string& target) {
    // Trimmed and empty counts as missing, so a key written as "host=" keeps the field's default.
    std::string v = Trim(DeployValue(path, section, key));
    if (!v.empty()) target = v;
  };
  text("ftp", "host", d.ftpHost);
  text("ftp", "user", d.ftpUser);
  // The password is taken as written (only the INI rules apply): blanks may belong to it.
  d.ftpPassword = DeployValue(path, "ftp", "password");
  std::string port = Trim(DeployValue(path, "ftp", "port"));
  if (!port.empty()) {
    int value = 0;
    // from_chars takes no '+' or blank and must consume the whole text, so "8080x" or "+21" raise;
    // "-21" parses but fails the range check of 1 to 65535.
    auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || ptr != port.data() + port.size() || value <= 0 || value > 65535)
      throw Error("Porta FTP inválida em deploy.ini: " + port);
    d.ftpPort = value;
  }
  std::string stall = Trim(DeployValue(path, "backup", "stall_minutes"));
  if (!stall.empty()) {
    // A decimal comma is accepted by turning it into a point: "0,5" reads as 0.5 minutes, which is
    // 30000 ms.
    std::string number = stall;
    for (char& c : number)
      if (c == ',') c = '.';
    double minutes = 0;
    auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), minutes);
    const double milliseconds = minutes * 60000.0;
    // The negated comparison also refuses NaN; a limit below 1 ms or above 1440 minutes raises
    // too.
    if (ec != std::errc() || ptr != number.data() + number.size() || !(milliseconds >= 1) ||
        minutes > 24 * 60)
      throw Error("Limite de espera inválido em deploy.ini: [backup] stall_minutes=" + stall);
    d.stallLimit = std::chrono::milliseconds(std::llround(milliseconds));
  }
  // Compared lower-cased, so "Explicit" also turns TLS on; empty or "off" leaves it off.
  const std::string tls = LowerAscii(Trim(DeployValue(path, "ftp", "tls")));
  if (tls == "explicit")
    d.ftpTls = true;
  else if (!tls.empty() && tls != "off")
    throw Error("Modo TLS inválido em deploy.ini: [ftp] tls=" + tls + " (off ou explicit)");
  text("ftp", "ca_file", d.ftpCaFile);
  text("ftp", "fingerprint", d.ftpFingerprint);
  // The fingerprint is only checked here and is kept as written, not in its normalized form.
  if (!d.ftpFingerprint.empty() && !NormalizedFingerprint(d.ftpFingerprint))
    throw Error("Impressão digital inválida em deploy.ini: [ftp] fingerprint=" +
                d.ftpFingerprint + " (SHA-256: 64 dígitos hexadecimais)");
  const std::string verify = LowerAscii(Trim(DeployValue(path, "ftp", "verify")));
  if (verify == "readback")
    d.ftpVerifyReadback = true;
  else if (!verify.empty())
    throw Error("Verificação inválida em deploy.ini: [ftp] verify=" + verify + " (readback)");
  text("archive", "recipients", d.archiveRecipients);
  // The prefix is kept untrimmed, like the FTP password; pwd_digits is trimmed here and checked
  // only when a password is assembled.
  d.passwordPrefix = DeployValue(path, "database", "password_prefix");
  d.pwdDigits = Trim(DeployValue(path, "database", "pwd_digits"));
  text("service", "report_url", d.reportUrl);
  text("service", "download_url", d.downloadUrl);
  text("service", "ca_file", d.caFile);
  text("update", "public_key", d.publicKey);
  while (!d.reportUrl.empty() && d.reportUrl.back() == '/') d.reportUrl.pop_back();
  while (!d.downloadUrl.empty() && d.downloadUrl.back() == '/') d.downloadUrl.pop_back();
  return d;
}

const std::string& DeploySettings::requirePasswordPrefix() const {
  if (passwordPrefix.empty())
    throw Error("Configuração ausente em deploy.ini: [database] password_prefix");
  return passwordPrefix;
}

const std::string& DeploySettings::requirePwdDigits() const {
  // Exactly ten ASCII digits, one per decimal digit that the pwd value may hold.
  bool ok = pwdDigits.size() == 10;
  for (char c : pwdDigits) ok = ok && c >= '0' && c <= '9';
  if (!ok)
    throw Error("Configuração inválida em deploy.ini: [database] pwd_digits deve ter 10 dígitos");
  return pwdDigits;
}

void DeploySettings::requireFtpAccount() const {
  if (ftpHost.empty()) throw Error("Configuração ausente em deploy.ini: [ftp] host");
  if (ftpUser.empty()) throw Error("Configuração ausente em deploy.ini: [ftp] user");
}

std::string AssemblePassword(const std::string& iniPath, const DeploySettings& deploy) {
  std::string password = deploy.requirePasswordPrefix();
  password += Trim(LerIni(iniPath, "SERVIDOR", "password"));
  const std::string pwd = Trim(LerIni(iniPath, "SERVIDOR", "pwd"));
  // Without a pwd value the digit table is never required, so pwd_digits may be absent.
  if (pwd.empty()) return password;
  const std::string& table = deploy.requirePwdDigits();
  // Each pwd character is one digit; the text is UTF-8, so a non-ASCII character is
  // named whole in the conversion error.
  for (char32_t cp : DecodeUtf8(pwd)) {
    if (cp < U'0' || cp > U'9')
      throw Error("'" + EncodeUtf8(std::u32string(1, cp)) + "' is not a valid integer value");
    const int digit = static_cast<int>(cp - U'0');
    // Digits 1 to 9 pick table positions 0 to 8 and 0 picks position 9: pwd "10" appends table[0]
    // and then table[9].
    password += table[static_cast<std::size_t>(digit == 0 ? 9 : digit - 1)];
  }
  return password;
}

}  // namespace mirevo
