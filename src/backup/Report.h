#pragma once

#include <string>

#include "state/AppContext.h"
#include "platform/Http.h"
#include "settings/Deploy.h"

namespace mirevo {

// The company id as the web service knows it: six decimal digits, two for each of the
// id's first three characters after upper-casing the ASCII letters: "A" to "Z" give
// 01 to 26, any other character (or a position past the end) gives 00.
// "abc" -> "010203", "Xyz9" -> "242526", "B" -> "020000".
std::string CodificarId(const std::string& companyId);

// The report's address: <report_url>/erp/servicos/api-backup/index.php?id=...&arquivo=
// ...&versao=... The values hold only digits, letters, "_" and ".", and go into the
// query as they are.
std::string ReportUrl(const DeploySettings& deploy, const std::string& encodedId,
                      const std::string& recordedName, const std::string& version);

struct WebServiceTimeouts {
  int connectSeconds = 60;
  // Sending or receiving fails when less than one byte per second has moved for this long.
  int sendReceiveSeconds = 60;
};

// The HTTP client of the web-service report: one session for the program's life, so
// the cookies that the service sets are sent back with later requests. It sends the
// default user agent and no headers of its own, verifies the server's certificate
// (deploy.ini's ca_file trusted besides the system's authorities), follows up to 5
// redirects (one more fails) and takes every answer, error statuses included.
class WebServiceClient {
 public:
  explicit WebServiceClient(const DeploySettings& deploy, const WebServiceTimeouts& timeouts = {});

  // The body of the answer, whatever its status. Raises Error with the transport's
  // message when the service cannot be reached or the exchange breaks off.
  std::string get(const std::string& url);

 private:
  HttpSession session_;
};

// Sends the GET and gives the answer's body; on any failure shows "Sem conexão com o
// servidor. Motivo: " and the error's message, and gives an empty text. Raises nothing.
std::string ConsultarURL(AppContext& ctx, WebServiceClient& client, const std::string& url);
std::string ConsultarURL(WindowPort& window, WebServiceClient& client, const std::string& url);

}  // namespace mirevo
