#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "state/AppContext.h"
#include "core/Error.h"
#include "db/Database.h"
#include "platform/Files.h"
#include "platform/Paths.h"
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

// The names the platform gives the program, its previous copy and the dump tool.
const std::string kProgram = ExecutableFileName("Mirevo");
const std::string kPreviousProgram = ExecutableFileName("Mirevo_old");
const std::string kDumpTool = ExecutableFileName("mysqldump");
// A dump tool that runs here: Debian's, or on Windows the stand-in of
// tests/windows/mysqldump.cpp, which has the machine's mysqldump answer.
#ifdef _WIN32
const std::string kRunnableDumpTool = MIREVO_DUMP_STANDIN;
#else
const std::string kRunnableDumpTool = "/usr/bin/mysqldump";
#endif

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
  const std::string archive = MakeArchive("add('" + kProgram + "', " + kNewProgramPy +
                                          ", system=0, attr=0x20)\n"
                                          "add('doc/', b'', attr=(0o40755 << 16) | 0x10)\n"
                                          "add('doc/novidades.txt', b'corrigido o envio')\n");
  site.publish("Mirevo.zip", archive);
  Installation app(site);
  WriteFile(app.folder.file(kProgram), kOldProgram);
  WriteFile(app.folder.file(kPreviousProgram), "de uma atualização anterior");
  WriteFile(app.folder.file("Mirevo.zip"), "arquivo de uma atualização anterior");

#ifdef _WIN32
  AtualizarSistema(app.context);
#else
  ::chmod(app.folder.file(kProgram).c_str(), 0755);
  // The new program receives the database password: never writable by others, whatever
  // the umask.
  const mode_t umask = ::umask(0);
  AtualizarSistema(app.context);
  ::umask(umask);
  EXPECT_EQ(FileMode(app.folder.file(kProgram)), 0755u);
#endif

  EXPECT_EQ(app.context.vdir, app.folder.path());
  EXPECT_EQ(app.files(), (Tree{{kProgram, kNewProgram},
                               {kPreviousProgram, kOldProgram},
                               {"Mirevo.zip", archive},
                               {"doc", "dir"},
                               {"doc/novidades.txt", "corrigido o envio"}}));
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
  site.publish("Mirevo.zip", MakeArchive("add('" + kProgram + "', " + kNewProgramPy + ")\n"));
  Installation app(site);
  WriteFile(app.folder.file(kProgram), kOldProgram);
  const std::string stale = MakeArchive("add('" + kProgram + "', b'velho e sem assinatura')\n");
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
  EXPECT_EQ(app.files(), (Tree{{kProgram, kOldProgram}, {"Mirevo.zip", stale}}));
  EXPECT_TRUE(app.window.infoBoxes.empty());
  EXPECT_FALSE(app.window.closed);
}

TEST(AtualizarSistema, WithoutTheProgramTellsTheOperatorAndFetchesNothing) {
  SignedSite site;
  site.publish("Mirevo.zip", MakeArchive("add('" + kProgram + "', b'novo')\n"));
  Installation app(site);
  WriteFile(app.folder.file(kPreviousProgram), "anterior");
  WriteFile(app.folder.file("Mirevo.zip"), "anterior");
  WriteFile(app.folder.file("Outro"), kOldProgram);

  AtualizarSistema(app.context);

  EXPECT_EQ(app.files(), (Tree{{"Outro", kOldProgram}}));
  EXPECT_EQ(app.window.infoBoxes,
            std::vector<std::string>{"\"" + kProgram +
                                     "\" não encontrado neste computador.\rNão é possivel "
                                     "atualizar."});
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
  WriteFile(app.folder.file(kProgram), kOldProgram);
#ifndef _WIN32
  ::chmod(app.folder.file(kProgram).c_str(), 0755);
#endif

  std::string message = "(no error)";
  try {
    AtualizarSistema(app.context);
  } catch (const Error& e) {
    message = e.what();
  }

  EXPECT_EQ(message, c.message);
  Tree expected = c.left;
  expected[kProgram] = kOldProgram;
  EXPECT_EQ(app.files(), expected);
#ifndef _WIN32
  EXPECT_EQ(FileMode(app.folder.file(kProgram)), 0755u);
#endif
  EXPECT_TRUE(app.window.infoBoxes.empty());
  EXPECT_FALSE(app.window.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AtualizarSistemaFailure,
    testing::Values(
        UpdateFailure{"not_found", [](SignedSite&) {}, "HTTP/1.1 404 Not Found", {}},
        UpdateFailure{"bad_signature",
                      [](SignedSite& site) {
                        site.publishWithWrongSignature(
                            "Mirevo.zip", MakeArchive("add('" + kProgram + "', b'trocado')\n"));
                      },
                      "Assinatura inválida: o arquivo Mirevo.zip não foi aceito e foi excluído.",
                      {}},
        UpdateFailure{"hostile_archive",
                      [](SignedSite& site) {
                        site.publish("Mirevo.zip", MakeArchive("add('" + kProgram +
                                                               "', b'novo')\n"
                                                               "add('../x.txt', b'fuga')\n"));
                      },
                      "Entrada inválida no arquivo compactado: \"../x.txt\" ficaria fora da "
                      "pasta de destino.",
                      {}},
        // Nothing could be started after such an update.
        UpdateFailure{"program_not_at_the_top",
                      [](SignedSite& site) {
                        site.publish("Mirevo.zip",
                                     MakeArchive("add('Mirevo-1.0.8/" + kProgram +
                                                 "', b'novo')\n"
                                                 "add('Mirevo-1.0.8/leia.txt', b'leia')\n"));
                      },
                      "O arquivo compactado Mirevo.zip não contém \"" + kProgram +
                          "\" na sua pasta principal; nada foi descompactado.",
                      {}},
        UpdateFailure{"damaged_after_the_program",
                      [](SignedSite& site) {
                        std::string archive =
                            MakeArchive("add('" + kProgram +
                                        "', b'novo')\nadd('ok.txt', b'escrito')\n"
                                        "add('ruim.txt', b'conteudo que sera estragado ' * 200)\n");
                        // Flip one byte inside the last entry's compressed data.
                        const std::size_t local = archive.rfind(std::string("PK\x03\x04", 4));
                        archive[local + 30 + 8 + 5] =
                            static_cast<char>(archive[local + 30 + 8 + 5] ^ 0x55);
                        site.publish("Mirevo.zip", archive);
                      },
                      "Erro ao descompactar \"ruim.txt\": Zlib error: data error",
                      {}}),
    [](const testing::TestParamInfo<UpdateFailure>& info) { return std::string(info.param.what); });

// An update that fails while the new files take their names leaves the folder exactly as
// it was: the program, every library it had replaced, the older copy an earlier update
// left aside, no new file or folder. The last file's old copy cannot step aside: a folder
// holds its "_old" name (on Windows also: another program holds the file open).
struct MidwayBlock {
  const char* what;
  std::function<void(const TempDir&)> block;  // before the update
};

class AtualizarSistemaMidway : public testing::TestWithParam<MidwayBlock> {};

TEST_P(AtualizarSistemaMidway, PutsEveryReplacedFileBack) {
  SignedSite site;
  site.publish("Mirevo.zip", MakeArchive("add('" + kProgram + "', " + kNewProgramPy +
                                         ")\n"
                                         "add('libmariadb.dll', b'biblioteca nova')\n"
                                         "add('doc/novidades.txt', b'novidades')\n"
                                         "add('zlib1.dll', b'zlib nova')\n"
                                         "add('ruim.dll', b'nunca no lugar')\n"));
  Installation app(site);
  WriteFile(app.folder.file(kProgram), kOldProgram);
  WriteFile(app.folder.file("libmariadb.dll"), "biblioteca antiga");
  WriteFile(app.folder.file("libmariadb_old.dll"), "de uma atualização anterior");
  WriteFile(app.folder.file("zlib1.dll"), "zlib antiga");
  WriteFile(app.folder.file("ruim.dll"), "ruim antiga");
  const Tree before = app.files();

  std::string message;
  {
    GetParam().block(app.folder);
    message = test::ErrorOf([&] { AtualizarSistema(app.context); });
  }
  EXPECT_EQ(message, "Erro ao descompactar \"ruim.dll\": não foi possível gravar o arquivo " +
                         app.folder.file("ruim.dll"));
  Tree after = app.files();
  for (auto it = after.begin(); it != after.end();)
    it = it->first.rfind("ruim_old.dll", 0) == 0 ? after.erase(it) : std::next(it);
  EXPECT_EQ(after, before);
  EXPECT_TRUE(app.window.infoBoxes.empty());
  EXPECT_FALSE(app.window.closed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AtualizarSistemaMidway,
    testing::Values(MidwayBlock{"folder_under_the_old_name",
                                [](const TempDir& folder) {
                                  std::filesystem::create_directory(
                                      FileSystemPath(folder.file("ruim_old.dll")));
                                  WriteFile(folder.file("ruim_old.dll/x"), "pasta, não arquivo");
                                }}),
    [](const testing::TestParamInfo<MidwayBlock>& info) { return std::string(info.param.what); });

#ifdef _WIN32
// Held open without sharing by another program, a file can be neither replaced nor
// renamed: the update stops there and puts back what it had replaced.
TEST(AtualizarSistemaMidwayWindows, AFileHeldOpenStopsTheUpdateAndEveryFileGoesBack) {
  SignedSite site;
  site.publish("Mirevo.zip", MakeArchive("add('" + kProgram + "', " + kNewProgramPy +
                                         ")\n"
                                         "add('libmariadb.dll', b'biblioteca nova')\n"
                                         "add('ruim.dll', b'nunca no lugar')\n"));
  Installation app(site);
  WriteFile(app.folder.file(kProgram), kOldProgram);
  WriteFile(app.folder.file("libmariadb.dll"), "biblioteca antiga");
  WriteFile(app.folder.file("ruim.dll"), "ruim antiga");
  const Tree before = app.files();
  std::string message;
  {
    test::Unchangeable held(app.folder.file("ruim.dll"));
    if (!held.held()) GTEST_SKIP() << "a file cannot be held here";
    message = test::ErrorOf([&] { AtualizarSistema(app.context); });
  }
  EXPECT_EQ(message, "Erro ao descompactar \"ruim.dll\": não foi possível gravar o arquivo " +
                         app.folder.file("ruim.dll"));
  EXPECT_EQ(app.files(), before);
}

// A library that the running program has loaded can be renamed but not replaced: it steps
// aside under its "_old" name while the update runs, and an update that then fails puts it
// back under its own name.
TEST(AtualizarSistemaMidwayWindows, ALoadedLibraryThatSteppedAsideGoesBack) {
  SignedSite site;
  site.publish("Mirevo.zip", MakeArchive("add('" + kProgram + "', " + kNewProgramPy +
                                         ")\n"
                                         "add('ajuda.dll', b'biblioteca nova')\n"
                                         "add('ruim.dll', b'nunca no lugar')\n"));
  Installation app(site);
  WriteFile(app.folder.file(kProgram), kOldProgram);
  wchar_t system[MAX_PATH];
  ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
  ASSERT_TRUE(::CopyFileW((std::wstring(system) + L"\\version.dll").c_str(),
                          FileSystemPath(app.folder.file("ajuda.dll")).c_str(), FALSE));
  const HMODULE loaded = ::LoadLibraryW(FileSystemPath(app.folder.file("ajuda.dll")).c_str());
  ASSERT_NE(loaded, nullptr);
  std::filesystem::create_directory(FileSystemPath(app.folder.file("ruim_old.dll")));
  WriteFile(app.folder.file("ruim_old.dll/x"), "pasta, não arquivo");
  WriteFile(app.folder.file("ruim.dll"), "ruim antiga");
  const Tree before = app.files();

  const std::string message = test::ErrorOf([&] { AtualizarSistema(app.context); });
  EXPECT_EQ(message, "Erro ao descompactar \"ruim.dll\": não foi possível gravar o arquivo " +
                         app.folder.file("ruim.dll"));
  EXPECT_EQ(app.files(), before);
  ::FreeLibrary(loaded);
}
#endif

// The release is fetched while the folder still has its program: a kill or a power loss
// during the download leaves the program under its own name for the scheduler and the
// Startup shortcut. The site answers the archive's request and then stays silent; the
// folder is looked at meanwhile, as a kill at that moment would leave it.
TEST(AtualizarSistema, TheProgramStaysInPlaceWhileTheReleaseDownloads) {
  SignedSite site;
  site.publish("Mirevo.zip", MakeArchive("add('" + kProgram + "', " + kNewProgramPy + ")\n"));
  Installation app(site);
  WriteFile(app.folder.file("deploy.ini"), site.deployIni("", "/stall"));
  WriteFile(app.folder.file(kProgram), kOldProgram);
  const DeploySettings deploy = DeploySettings::Load(app.folder.path());
  DownloadOptions options;
  options.stallTimeoutSeconds = 3;

  std::string error;
  std::thread update([&] {
    error =
        test::ErrorOf([&] { AtualizarSistema(app.window, app.folder.path(), deploy, options); });
  });
  bool asked = false;
  for (int i = 0; i < 2000 && !asked; ++i) {
    asked = !site.server().requests().empty();
    if (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Tree during = app.files();
  update.join();
  ASSERT_TRUE(asked);
  during.erase("Mirevo.zip.part");  // the download itself, taken over once verified
  EXPECT_EQ(during, (Tree{{kProgram, kOldProgram}}));
  EXPECT_FALSE(error.empty());  // the site never sent the body in time
  EXPECT_EQ(app.files(), (Tree{{kProgram, kOldProgram}}));
  EXPECT_TRUE(app.window.infoBoxes.empty());
}

TEST(ProvisionarDumpTool, APresentToolIsLeftAlone) {
  SignedSite site;
  site.publish(kDumpTool, "do site");
  Installation app(site);
  WriteFile(app.folder.file(kDumpTool), "qualquer conteúdo");
  app.context.vdir = app.folder.path();

  ProvisionarDumpTool(app.context);

  EXPECT_EQ(app.files(), (Tree{{kDumpTool, "qualquer conteúdo"}}));
  EXPECT_TRUE(app.window.infoBoxes.empty());
  EXPECT_TRUE(site.server().requests().empty());
}

TEST(ProvisionarDumpTool, AMissingToolIsAnnouncedThenFetchedAndRuns) {
  SignedSite site;
  site.publishFromFile(kDumpTool, kRunnableDumpTool);
  Installation app(site);
  app.context.vdir = app.folder.path();

#ifdef _WIN32
  ProvisionarDumpTool(app.context);
#else
  // It receives the database password: never writable by others, whatever the umask.
  const mode_t umask = ::umask(0);
  ProvisionarDumpTool(app.context);
  ::umask(umask);
  EXPECT_EQ(FileMode(app.folder.file(kDumpTool)), 0755u);
#endif

  EXPECT_EQ(app.window.infoBoxes,
            std::vector<std::string>{"O sistema não encontrou a " + kDumpTool +
                                     ", espere um minuto para o download do arquivo!"});
  EXPECT_EQ(app.window.requestsAtBox, std::vector<std::size_t>{0});
  EXPECT_EQ(app.files(), (Tree{{kDumpTool, ReadFile(kRunnableDumpTool)}}));
  std::string output;
  EXPECT_EQ(RunCommand("'" + app.folder.file(kDumpTool) + "' --version", &output), 0) << output;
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
  site.publishWithWrongSignature(kDumpTool, "#!/bin/sh\necho ataque\n");
  Installation app(site);
  app.context.vdir = app.folder.path();

  std::string message = "(no error)";
  try {
    ProvisionarDumpTool(app.context);
  } catch (const Error& e) {
    message = e.what();
  }
  EXPECT_EQ(message,
            "Assinatura inválida: o arquivo " + kDumpTool + " não foi aceito e foi excluído.");
  EXPECT_EQ(app.files(), Tree{});
}

// The site over HTTPS, trusted through deploy.ini's ca_file.
TEST(ProvisionarDumpTool, FetchesOverHttpsWithTheCaFile) {
  TempDir certificates;
  const test::TestCertificates tls = test::MakeTestCertificates(certificates.path());
  SignedSite site(&tls);
  site.publish(kDumpTool, "ferramenta");
  Installation app(site, tls.caFile);
  app.context.vdir = app.folder.path();

  ProvisionarDumpTool(app.context);
  EXPECT_EQ(app.files(), (Tree{{kDumpTool, "ferramenta"}}));
#ifndef _WIN32
  EXPECT_EQ(FileMode(app.folder.file(kDumpTool)) & 0111, 0111u);
#endif
}

}  // namespace
}  // namespace mirevo
