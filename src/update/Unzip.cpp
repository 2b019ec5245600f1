#include "update/Unzip.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "core/Error.h"
#include "core/Text.h"
#include "platform/Files.h"
#include "platform/Paths.h"

namespace mirevo {

namespace {

// Host systems of the "version made by" field (APPNOTE 4.4.2.2).
constexpr zip_uint8_t kHostMsDos = 0;
constexpr zip_uint8_t kHostUnix = 3;
// File type bits of a Unix mode in the high half of the external attributes.
constexpr zip_uint32_t kUnixTypeMask = 0170000;
constexpr zip_uint32_t kUnixRegularFile = 0100000;
constexpr zip_uint32_t kUnixDirectory = 0040000;

struct ArchiveDiscarder {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscarder>;

struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::string LibzipMessage(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// What one entry will become, decided before anything is written.
struct PlannedEntry {
  zip_uint64_t index = 0;
  std::string name;          // as the archive names it, for messages
  std::string relativePath;  // under the target folder, with the platform's separator
  bool folderOnly = false;
  zip_uint8_t hostSystem = 0;
  zip_uint32_t externalAttributes = 0;
  bool hasTime = false;
  std::int64_t modificationTime = 0;
};

[[noreturn]] void Refuse(const std::string& name, const std::string& why) {
  throw Error("Entrada inválida no arquivo compactado: \"" + name + "\" " + why + ".");
}

// Splits the name at "/" and "\" and resolves "." and ".." steps; refuses a name that
// would leave the target folder or that names a place on another drive.
std::vector<std::string> SafeComponents(const std::string& name) {
  if (name.empty()) Refuse(name, "não tem nome");
  if (name.front() == '/' || name.front() == '\\') Refuse(name, "tem um caminho absoluto");
  if (name.find(':') != std::string::npos)
    Refuse(name, "tem \":\" no nome (letra de unidade ou fluxo alternativo)");
  std::vector<std::string> components;
  std::string current;
  auto close = [&] {
    if (current == "..") {
      if (components.empty()) Refuse(name, "ficaria fora da pasta de destino");
      components.pop_back();
    } else if (!current.empty() && current != ".") {
      components.push_back(current);
    }
    current.clear();
  };
  for (char c : name) {
    if (c == '/' || c == '\\')
      close();
    else
      current += c;
  }
  close();
  return components;
}

PlannedEntry PlanEntry(zip_t* archive, zip_uint64_t index) {
  PlannedEntry entry;
  entry.index = index;
  // ZIP_FL_ENC_GUESS: the 0x7075 Unicode path field when its check value matches the
  // stored name, else the stored name, as UTF-8 when flagged (bit 11) or valid UTF-8,
  // else read as code page 437 (APPNOTE 4.4.4, appendix D).
  const char* name = zip_get_name(archive, index, ZIP_FL_ENC_GUESS);
  if (!name) throw Error("Arquivo compactado danificado: " + std::string(zip_strerror(archive)));
  entry.name = name;

  const std::vector<std::string> components = SafeComponents(entry.name);
  const char last = entry.name.back();
  entry.folderOnly = last == '/' || last == '\\';
  if (components.empty() && !entry.folderOnly) Refuse(entry.name, "não nomeia um arquivo");
  for (const std::string& part : components) {
    if (!entry.relativePath.empty()) entry.relativePath += PathSeparator();
    entry.relativePath += part;
  }

  if (zip_file_get_external_attributes(archive, index, 0, &entry.hostSystem,
                                       &entry.externalAttributes) != 0)
    throw Error("Arquivo compactado danificado: " + std::string(zip_strerror(archive)));
  if (entry.hostSystem == kHostUnix) {
    const zip_uint32_t type = (entry.externalAttributes >> 16) & kUnixTypeMask;
    // A link could point anywhere, and a later entry would be written through it.
    if (type != 0 && type != kUnixRegularFile && type != kUnixDirectory)
      Refuse(entry.name, "é um link simbólico ou arquivo especial");
  }

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, index, 0, &stat) != 0)
    throw Error("Arquivo compactado danificado: " + std::string(zip_strerror(archive)));
  if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
    Refuse(entry.name, "é criptografada");
  if (!entry.folderOnly && (stat.valid & ZIP_STAT_COMP_METHOD) &&
      !zip_compression_method_supported(stat.comp_method, 0))
    Refuse(entry.name, "usa um método de compressão não suportado");
  if (stat.valid & ZIP_STAT_MTIME) {
    entry.hasTime = true;
    entry.modificationTime = static_cast<std::int64_t>(stat.mtime);
  }
  return entry;
}

void ApplyAttributes(const PlannedEntry& entry, const std::string& path) {
  if (entry.hostSystem == kHostUnix) {
    const unsigned mode = (entry.externalAttributes >> 16) & 0777;
    // Some tools leave the mode empty; the file then keeps the default permissions.
    if (mode != 0) SetFilePermissions(path, mode);
  } else if (entry.hostSystem == kHostMsDos) {
    SetDosAttributes(path, entry.externalAttributes & 0xFF);
  }
}

// "libmariadb.dll" -> "libmariadb_old.dll", as the running executable becomes Mirevo_old.
std::string AsideName(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + "_old";
  return path.substr(0, dot) + "_old" + path.substr(dot);
}

// Windows keeps a library that a running program has loaded (the program's own DLLs,
// during the self-update) from being replaced, but lets it be renamed, as it does the
// running executable: the file in use steps aside under its AsideName, replacing the one
// an earlier update left there, and the new file takes its name.
bool ReplaceFileInUse(const std::string& replacement, const std::string& target) {
  if (!FileExists(target)) return false;
  const std::string aside = AsideName(target);
  if (!RenameFile(target, aside)) return false;
  if (RenameFile(replacement, target)) return true;
  RenameFile(aside, target);
  return false;
}

void WriteEntry(zip_t* archive, const PlannedEntry& entry, const std::string& target) {
  auto fail = [&](const std::string& why) -> Error {
    return Error("Erro ao descompactar \"" + entry.name + "\": " + why);
  };
  std::unique_ptr<zip_file_t, EntryCloser> source(zip_fopen_index(archive, entry.index, 0));
  if (!source) throw fail(zip_strerror(archive));

  const std::string temporary = target + ".mirevo-unzip";
  std::unique_ptr<std::FILE, FileCloser> out(OpenFile(temporary, "wb"));
  if (!out) throw fail("não foi possível criar o arquivo " + temporary);
  bool written = false;
  try {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      // libzip checks the entry's CRC-32 when the data ends and fails the read then.
      const zip_int64_t n = zip_fread(source.get(), buffer.data(), buffer.size());
      if (n < 0) throw fail(zip_file_strerror(source.get()));
      if (n == 0) break;
      const auto count = static_cast<std::size_t>(n);
      if (std::fwrite(buffer.data(), 1, count, out.get()) != count)
        throw fail("erro ao gravar o arquivo " + temporary);
    }
    if (std::fclose(out.release()) != 0) throw fail("erro ao gravar o arquivo " + temporary);
    ApplyAttributes(entry, temporary);
    if (entry.hasTime) SetFileModificationTime(temporary, entry.modificationTime);
    if (!RenameFile(temporary, target) && !ReplaceFileInUse(temporary, target))
      throw fail("não foi possível gravar o arquivo " + target);
    written = true;
  } catch (...) {
    out.reset();
    if (!written) RemoveFile(temporary);
    throw;
  }
}

void CreateFolders(const std::string& path, const std::string& entryName) {
  std::error_code ec;
  std::filesystem::create_directories(FileSystemPath(path), ec);
  if (ec || !std::filesystem::is_directory(FileSystemPath(path)))
    throw Error("Erro ao descompactar \"" + entryName + "\": não foi possível criar a pasta " +
                path);
}

void Unpack(zip_t* archive, const std::string& zipName, const std::string& targetFolder,
            const std::string& requiredFile) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<PlannedEntry> plan;
  for (zip_int64_t i = 0; i < count; ++i)
    plan.push_back(PlanEntry(archive, static_cast<zip_uint64_t>(i)));

  if (!requiredFile.empty()) {
    // Windows finds a file whatever the case of its name; other systems do not.
    const bool anyCase = PathSeparator() == '\\';
    const bool present = std::any_of(plan.begin(), plan.end(), [&](const PlannedEntry& e) {
      return !e.folderOnly && (anyCase ? EqualsIgnoreCaseAscii(e.relativePath, requiredFile)
                                       : e.relativePath == requiredFile);
    });
    if (!present)
      throw Error("O arquivo compactado " + zipName + " não contém \"" + requiredFile +
                  "\" na sua pasta principal; nada foi descompactado.");
  }

  std::string folder = targetFolder;
  if (!folder.empty() && folder.back() != '/' && folder.back() != PathSeparator())
    folder += PathSeparator();
  for (const PlannedEntry& entry : plan) {
    const std::string target = folder + entry.relativePath;
    if (entry.folderOnly) {
      CreateFolders(target, entry.name);
      continue;
    }
    const std::size_t cut = target.find_last_of(std::string("/") + PathSeparator());
    if (cut != std::string::npos) CreateFolders(target.substr(0, cut), entry.name);
    WriteEntry(archive, entry, target);
  }
}

}  // namespace

bool Descompactar(const std::string& zipPath, const std::string& targetFolder) {
  int code = 0;
  Archive archive(zip_open(zipPath.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!archive)
    throw Error("Não foi possível abrir o arquivo compactado " + zipPath + ": " +
                LibzipMessage(code));
  Unpack(archive.get(), zipPath, targetFolder, "");
  return true;
}

void DescompactarConteudo(const std::string& zipBytes, const std::string& zipName,
                          const std::string& targetFolder, const std::string& requiredFile) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(zipBytes.data(), zipBytes.size(), 0, &error);
  zip_t* opened =
      source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
  if (!opened) {
    if (source) zip_source_free(source);
    const std::string why = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw Error("Não foi possível abrir o arquivo compactado " + zipName + ": " + why);
  }
  zip_error_fini(&error);
  Archive archive(opened);  // owns the source from here on
  Unpack(archive.get(), zipName, targetFolder, requiredFile);
}

}  // namespace mirevo
