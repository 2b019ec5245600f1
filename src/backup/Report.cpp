/*
 * Builds the web-service report address from an encoded company id and queries the service over
 * one long-lived HTTP session. ConsultarURL turns any failure into a message shown in the window
 * and an empty answer, so callers only ever receive text.
 */
#include "backup/Report.h"

#include <exception>

#include "core/Text.h"

namespace mirevo {

std::string CodificarId(const std::string& companyId) {
  // Characters, not bytes: an accented letter is one character and counts as 00.
  const std::u32string id = DecodeUtf8(UpperAscii(companyId));
  std::string encoded;
  // Three positions with two digits each: for "Xyz9", X is 23 past 'A', plus 1 gives 24, written
  // as "2" then "4". A position past the end stays 0 and gives "00".
  for (std::size_t i = 0; i < 3; ++i) {
    int number = 0;
    if (i < id.size() && id[i] >= U'A' && id[i] <= U'Z')
      number = static_cast<int>(id[i] - U'A') + 1;
    encoded += static_cast<char>('0' + number / 10);
    encoded += static_cast<char>('0' + number % 10);
  }
  return encoded;
}

std::string ReportUrl(const DeploySettings& deploy, const std::string& encodedId,
                      const std::string& recordedName, const std::string& version) {
  return deploy.reportUrl + "/erp/servicos/api-backup/index.php?id=" + encodedId +
         "&arquivo=" + recordedName + "&versao=" + version;
}

WebServiceClient::WebServiceClient(const DeploySettings& deploy,
                                   const WebServiceTimeouts& timeouts) {
  // Cookies live in the session itself, so later requests send them back only if they go through
  // this same client object.
  session_.enableCookies();
  session_.setMaxRedirects(5);
  session_.setTimeouts(timeouts.connectSeconds, timeouts.sendReceiveSeconds);
  session_.setCaFile(deploy.caFile);
}

std::string WebServiceClient::get(const std::string& url) {
  std::string body;
  session_.get(url, body);
  return body;
}

std::string ConsultarURL(AppContext& ctx, WebServiceClient& client, const std::string& url) {
  return ConsultarURL(ctx.window, client, url);
}

std::string ConsultarURL(WindowPort& window, WebServiceClient& client, const std::string& url) {
  std::string message;
  try {
    return client.get(url);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "erro desconhecido";
  }
  window.showInfo("Sem conexão com o servidor. Motivo: " + message);
  return "";
}

}  // namespace mirevo
