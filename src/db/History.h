#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/Database.h"
#include "state/AppContext.h"

// The statements the window sends to the business database, and the routines around them.
namespace mirevo {

// Sets the program folder and, when dravo.ini exists there, rebuilds the connection's
// parameters from its SERVIDOR section and opens the connection.
void ConectarBD(AppContext& ctx);
// Closes the connection.
void DesconectarBD(AppContext& ctx);

// Reloads the last-backup labels and the history grid (the 100 newest rows).
void CarregaLog(AppContext& ctx);

// The date and time of the newest successful backup (the newest "S" row by its date and
// time, which are local times); nullopt when there is none. A row without a date does not
// count; one without a time counts from the start of its day.
std::optional<LocalDateTime> NewestSuccessfulBackup(AppContext& ctx);

// A date in the short form (dd/mm/yyyy) as the value of a date column: nullopt (NULL)
// when the text is empty or begins with a blank; dates outside 01/01/1900..01/01/2100
// show a box and become 01/01/1900. Raises "'<text>' is not a valid date".
std::optional<SqlDate> DataParaSQL(AppContext& ctx, const std::string& text);

// Makes sure mestre00 has the column Mes_avisa_backup.
void VerificarColunaAlerta(AppContext& ctx);
// The statement text of the alert column check for a database name.
std::string AlertColumnCheckSql(const std::string& databaseName);

// The company query's first row, holding the columns that the caller asked for.
struct CompanyRecord {
  std::optional<std::string> avisaBackup;   // Mes_avisa_backup
  std::optional<std::string> nomeFantasia;  // mes_nome_fantasia
  std::optional<std::string> id;            // mes_id
};
enum CompanyColumn : unsigned { kAvisaBackup = 1u, kNomeFantasia = 2u, kId = 4u };
// Runs the company query and reads only the columns named (CompanyColumn bits): a column
// that one caller needs and the table lacks never stops another caller. The alert column
// in particular may be missing where the account may not alter mestre00. Raises
// "<column>: Field not found" for a named column that the table does not have.
CompanyRecord ConsultarEmpresa(AppContext& ctx, unsigned columns);
// A company value converted to text; raises the conversion error for NULL.
std::string CompanyText(const std::optional<std::string>& value);

// The company folder name: blanks and characters that cannot stand in a file name
// become "_"; a name made only of dots has each dot replaced.
std::string CompanyFolderName(const std::string& tradeName);

// Inserts a history row (success "S" or failure "E") with the current date and time.
void InserirRegistroBackup(AppContext& ctx, const std::string& computador,
                           const std::string& arquivo, const std::string& status,
                           const std::string& mensagem);

// Sets the alert flag of every company row.
void GravarFlagAlerta(AppContext& ctx, bool alerta);

// The retention query (on Query1): the "S" rows, newest first.
void AbrirConsultaRetencao(AppContext& ctx);
// Retires the row with the code (status "N"), on Query2 so that Query1 stays open.
void AposentarBackup(AppContext& ctx, std::int64_t codigo);

}  // namespace mirevo
