#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>

#include "core/AppContext.h"
#include "core/Error.h"
#include "db/Database.h"
#include "support/HttpTestServer.h"
#include "support/TestSupport.h"
#include "update/Update.h"
#include "update/UpdateFixtures.h"

namespace mirevo {
namespace {

using test::FileMode;
using test::ListTree;
using test::ReadFile;
using test::RunCommand;
using test::RunPython;
using test::SignedSite;
using test::TempDir;
using test::WriteFile;

using Tree = std::map<std::string, std::string>;

const std::string kOldProgram =
    "\x7f"
    "ELF versão 1.0.7 que está rodando";
const std::string kNewProgram =
    "\x7f"
    "ELF versão 1.0.8";

// A window that also notes how many requests the site had seen when a box came up.
class WatchingWindow : public test::RecordingWindow {
 public:
  explicit WatchingWindow(test::HttpTestServer& server) : server_(server) {}
  void showInfo(const std::string& text) override {
    requestsAtBox.push_back(server_.requests().size());
    RecordingWindow::showInfo(text);
  }
  std::vector<std::size_t> requestsAtBox;

 private:
  test::HttpTestServer& server_;
};

// The program folder of an installation, its window and its shared state.
struct Installation {
  explicit Installation(SignedSite& site, const std::string& caFile = "")
      : window(site.server()), context(window, clock, database, folder.path()) {
    WriteFile(folder.file("deploy.ini"), site.deployIni(caFile));
    WriteFile(folder.file("dravo.ini"), "[SERVIDOR]\r\nnome=127.0.0.1\r\n");
  }
  // The folder as a person would see it, without the two settings files.
  Tree files() const {
    Tree tree = ListTree(folder.path());
    tree.erase("deploy.ini");
    tree.erase("dravo.ini");
    return tree;
  }

  TempDir folder;
  WatchingWindow window;
  test::FakeClock clock;
  Database database;
  AppContext context;
};

std::vector<std::string> RequestLines(SignedSite& site) {
  std::vector<std::string> lines;
  for (const auto& request : site.server().requests()) lines.push_back(request.requestLine);
  return lines;
}

// An update archive made by Python's zipfile from Python lines that call add().
std::string MakeArchive(const std::string& entries) {
  TempDir work;
  RunPython(work, R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
def add(name, data, system=3, attr=0o100644 << 16):
    info = zipfile.ZipInfo(name, date_time=(2024, 3, 1, 8, 0, 0))
    info.compress_type = zipfile.ZIP_DEFLATED
    info.create_system = system
    info.external_attr = attr
    z.writestr(info, data)
)PY" + entries + "\nz.close()\n",
            "'" + work.file("Mirevo.zip") + "'");
  return ReadFile(work.file("Mirevo.zip"));
}

const std::string kNewProgramPy = "b'\\x7fELF vers\\xc3\\xa3o 1.0.8'";

TEST(AtualizarSistema, ReplacesTheProgramAndClosesTheWindow) {
  SignedSite site;
  // Made on MS-DOS: no Unix mode, yet the new program must be executable.
  const std::string archive = MakeArchive("add('Mirevo', " + kNewProgramPy +
                                          ", system=0, attr=0x20)\n"
                                          "add('doc/', b'', attr=(0o40755 << 16) | 0x10)\n"
                                          "add('doc/novidades.txt', b'corrigido o envio')\n");
  site.publish("Mirevo.zip", archive);
  Installation app(site);
  WriteFile(app.folder.file("Mirevo"), kOldProgram);
  ::chmod(app.folder.file("Mirevo").c_str(), 0755);
  WriteFile(app.folder.file("Mirevo_old"), "de uma atualização anterior");
  WriteFile(app.folder.file("Mirevo.zip"), "arquivo de uma atualização anterior");

  // The new program receives the database password: never writable by others, whatever
  // the umask.
  const mode_t umask = ::umask(0);
  AtualizarSistema(app.context);
  ::umask(umask);

  EXPECT_EQ(app.context.vdir, app.folder.path());
  EXPECT_EQ(app.files(), (Tree{{"Mirevo", kNewProgram},
                               {"Mirevo_old", kOldProgram},
                               {"Mirevo.zip", archive},
                               {"doc", "dir"},
                               {"doc/novidades.txt", "corrigido o envio"}}));
  EXPECT_EQ(FileMode(app.folder.file("Mirevo")), 0755u);
  EXPECT_EQ(app.window.infoBoxes, std::vector<std::string>{"Sistema atualizado com sucesso!"});
  EXPECT_TRUE(app.window.closed);
  // The archive left from before was not taken for the new one.
  EXPECT_EQ(RequestLines(site),
            (std::vector<std::string>{"GET /Donwloads/Mirevo.zip HTTP/1.1",
                                      "GET /Donwloads/Mirevo.zip.sig HTTP/1.1"}));
}

// An old archive that another program holds cannot be deleted; the update must not
// take it for the new one, whatever it holds.
TEST(AtualizarSistema, AnOldArchiveThatStaysStopsTheUpdate) {
  SignedSite site;
  site.publish("Mirevo.zip", MakeArchive("add('Mirevo', " + kNewProgramPy + ")\n"));
  Installation app(site);
  WriteFile(app.folder.file("Mirevo"), kOldProgram);
  const std::string stale = MakeArchive("add('Mirevo', b'velho e sem assinatura')\n");
  WriteFile(app.folder.file("Mirevo.zip"), stale);
  const std::string message = [&] {
    test::Unchangeable held(app.folder.file("Mirevo.zip"));
    if (!held.held()) return std::string("(skipped)");
    return test::ErrorOf([&] { AtualizarSistema(app.context); });
  }();
  if (message == "(skipped)") GTEST_SKIP() << "a file cannot be held here";

  EXPECT_EQ(message, "Não foi possível excluir " + app.folder.file("Mirevo.zip") +
                         ", de uma atualização anterior: a atualização não foi feita. Feche o "
                         "programa que o estiver usando e tente novamente.");
  EXPECT_EQ(app.files(), (Tree{{"Mirevo", kOldProgram}, {"Mirevo.zip", stale}}));
  EXPECT_TRUE(app.window.infoBoxes.empty());
  EXPECT_FALSE(app.window.closed);
}

TEST(AtualizarSistema, WithoutTheProgramTellsTheOperatorAndFetchesNothing) {
  SignedSite site;
  site.publish("Mirevo.zip", MakeArchive("add('Mirevo', b'novo')\n"));
  Installation app(site);
  WriteFile(app.folder.file("Mirevo_old"), "anterior");
  WriteFile(app.folder.file("Mirevo.zip"), "anterior");
  WriteFile(app.folder.file("Outro"), kOldProgram);

  AtualizarSistema(app.context);

  EXPECT_EQ(app.files(), (Tree{{"Outro", kOldProgram}}));
  EXPECT_EQ(app.window.infoBoxes,
            std::vector<std::string>{
                "\"Mirevo\" não encontrado neste computador.\rNão é possivel atualizar."});
  EXPECT_FALSE(app.window.closed);
  EXPECT_TRUE(site.server().requests().empty());
}

struct UpdateFailure {
  const char* what;
  std::function<void(SignedSite&)> publish;
  std::string message;
  Tree left;  // besides the restored program and the settings files
};

class AtualizarSistemaFailure : public testing::TestWithParam<UpdateFailure> {};

// Whatever fails, the program folder can start the program as before: the previous
// executable under its own name, no archive, and the error for the default error box.
TEST_P(AtualizarSistemaFailure, PutsThePreviousProgramBack) {
  const UpdateFailure& c = GetParam();
  SignedSite site;
  c.publish(site);
  Installation app(site);
  WriteFile(app.folder.file("Mirevo"), kOldProgram);
  ::chmod(app.folder.file("Mirevo").c_str(), 0755);

  std::string message = "(no error)";
  try {
    AtualizarSistema(app.context);
  } catch (const Error& e) {
    message = e.what();
  }

  EXPECT_EQ(message, c.message);
  Tree expected = c.left;
  expected["Mirevo"] = kOldProgram;
  EXPECT_EQ(app.files(), expected);
  EXPECT_EQ(FileMode(app.folder.file("Mirevo")), 0755u);
  EXPECT_TRUE(app.window.infoBoxes.empty());
  EXPECT_FALSE(app.window.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AtualizarSistemaFailure,
    testing::Values(
        UpdateFailure{"not_found", [](SignedSite&) {}, "HTTP/1.1 404 Not Found", {}},
        UpdateFailure{"bad_signature",
                      [](SignedSite& site) {
                        site.publishWithWrongSignature("Mirevo.zip",
                                                       MakeArchive("add('Mirevo', b'trocado')\n"));
                      },
                      "Assinatura inválida: o arquivo Mirevo.zip não foi aceito e foi excluído.",
                      {}},
        UpdateFailure{"hostile_archive",
                      [](SignedSite& site) {
                        site.publish("Mirevo.zip", MakeArchive("add('Mirevo', b'novo')\n"
                                                               "add('../x.txt', b'fuga')\n"));
                      },
                      "Entrada inválida no arquivo compactado: \"../x.txt\" ficaria fora da "
                      "pasta de destino.",
                      {}},
        // Nothing could be started after such an update.
        UpdateFailure{"program_not_at_the_top",
                      [](SignedSite& site) {
                        site.publish("Mirevo.zip",
                                     MakeArchive("add('Mirevo-1.0.8/Mirevo', b'novo')\n"
                                                 "add('Mirevo-1.0.8/leia.txt', b'leia')\n"));
                      },
                      "O arquivo compactado Mirevo.zip não contém \"Mirevo\" na sua pasta "
                      "principal; nada foi descompactado.",
                      {}},
        UpdateFailure{"damaged_after_the_program",
                      [](SignedSite& site) {
                        std::string archive = MakeArchive(
                            "add('Mirevo', b'novo')\nadd('ok.txt', b'escrito')\n"
                            "add('ruim.txt', b'conteudo que sera estragado ' * 200)\n");
                        // Flip one byte inside the last entry's compressed data.
                        const std::size_t local = archive.rfind(std::string("PK\x03\x04", 4));
                        archive[local + 30 + 8 + 5] =
                            static_cast<char>(archive[local + 30 + 8 + 5] ^ 0x55);
                        site.publish("Mirevo.zip", archive);
                      },
                      "Erro ao descompactar \"ruim.txt\": Zlib error: data error",
                      Tree{{"ok.txt", "escrito"}}}),
    [](const testing::TestParamInfo<UpdateFailure>& info) { return std::string(info.param.what); });

TEST(ProvisionarDumpTool, APresentToolIsLeftAlone) {
  SignedSite site;
  site.publish("mysqldump", "do site");
  Installation app(site);
  WriteFile(app.folder.file("mysqldump"), "qualquer conteúdo");
  app.context.vdir = app.folder.path();

  ProvisionarDumpTool(app.context);

  EXPECT_EQ(app.files(), (Tree{{"mysqldump", "qualquer conteúdo"}}));
  EXPECT_TRUE(app.window.infoBoxes.empty());
  EXPECT_TRUE(site.server().requests().empty());
}

TEST(ProvisionarDumpTool, AMissingToolIsAnnouncedThenFetchedAndRuns) {
  SignedSite site;
  site.publishFromFile("mysqldump", "/usr/bin/mysqldump");
  Installation app(site);
  app.context.vdir = app.folder.path();

  // It receives the database password: never writable by others, whatever the umask.
  const mode_t umask = ::umask(0);
  ProvisionarDumpTool(app.context);
  ::umask(umask);
  EXPECT_EQ(FileMode(app.folder.file("mysqldump")), 0755u);

  EXPECT_EQ(
      app.window.infoBoxes,
      std::vector<std::string>{
          "O sistema não encontrou a mysqldump, espere um minuto para o download do arquivo!"});
  EXPECT_EQ(app.window.requestsAtBox, std::vector<std::size_t>{0});
  EXPECT_EQ(app.files(), (Tree{{"mysqldump", ReadFile("/usr/bin/mysqldump")}}));
  std::string output;
  EXPECT_EQ(RunCommand("'" + app.folder.file("mysqldump") + "' --version", &output), 0) << output;
  EXPECT_NE(output.find("Distrib"), std::string::npos) << output;

  // The next start finds it.
  ProvisionarDumpTool(app.context);
  EXPECT_EQ(app.window.infoBoxes.size(), 1u);
  EXPECT_EQ(site.server().requests().size(), 2u);
}

TEST(ProvisionarDumpTool, ANotFoundToolLeavesNoFile) {
  SignedSite site;
  Installation app(site);
  app.context.vdir = app.folder.path();

  std::string message = "(no error)";
  try {
    ProvisionarDumpTool(app.context);
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(app.window.infoBoxes.size(), 1u);
  EXPECT_EQ(app.files(), Tree{});
}

TEST(ProvisionarDumpTool, AToolThatFailsItsSignatureIsDeleted) {
  SignedSite site;
  site.publishWithWrongSignature("mysqldump", "#!/bin/sh\necho ataque\n");
  Installation app(site);
  app.context.vdir = app.folder.path();

  std::string message = "(no error)";
  try {
    ProvisionarDumpTool(app.context);
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_EQ(message, "Assinatura inválida: o arquivo mysqldump não foi aceito e foi excluído.");
  EXPECT_EQ(app.files(), Tree{});
}

// The site over HTTPS, trusted through deploy.ini's ca_file.
TEST(ProvisionarDumpTool, FetchesOverHttpsWithTheCaFile) {
  TempDir certificates;
  const test::TestCertificates tls = test::MakeTestCertificates(certificates.path());
  SignedSite site(&tls);
  site.publish("mysqldump", "ferramenta");
  Installation app(site, tls.caFile);
  app.context.vdir = app.folder.path();

  ProvisionarDumpTool(app.context);
  EXPECT_EQ(app.files(), (Tree{{"mysqldump", "ferramenta"}}));
  EXPECT_EQ(FileMode(app.folder.file("mysqldump")) & 0111, 0111u);
}

}  // namespace
}  // namespace mirevo
