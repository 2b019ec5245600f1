#include "update/Unzip.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/Error.h"
#include "core/Text.h"
#include "platform/FileStreams.h"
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

// ---- names that both platforms hold alike ----
//
// An update made on one system must unpack the same on the other: a name that Windows
// refuses, changes or takes for another file fails there only when it is written, after
// other files were replaced, and one that differs from another only in case overwrites
// it. Every name is held to both systems' rules before anything is written.

// The work files beside a target: the new file before it takes its name, and an older
// "<name>_old<ext>" held while the update may still be undone.
constexpr const char* kTemporarySuffix = ".mirevo-unzip";
constexpr const char* kHeldSuffix = ".mirevo-held";
// Windows: a whole path holds at most MAX_PATH (260) UTF-16 units with its terminating
// null, and a folder is created only while 12 more would still fit; one name holds at
// most 255 units (and POSIX file systems' NAME_MAX is 255 bytes).
constexpr std::size_t kMaxPathUnits = 259;
constexpr std::size_t kMaxFolderUnits = 247;
constexpr std::size_t kMaxNameUnits = 255;

std::size_t Utf16Units(std::string_view utf8) {
  std::size_t units = 0;
  for (const char32_t c : DecodeUtf8(utf8)) units += c >= 0x10000 ? 2 : 1;
  return units;
}

// A letter as Windows' file systems compare names, which ignore case: upper case for the
// Latin, Greek and Cyrillic letters that have one.
char32_t FoldCase(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  if (c == 0xFF) return 0x178;
  if (c == 0x131) return U'I';
  if (c == 0x17F) return U'S';
  const bool evenUpper = (c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177);
  const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
  if ((evenUpper && c % 2 == 1) || (oddUpper && c % 2 == 0)) return c - 1;
  if (c == 0x3C2) return 0x3A3;  // final sigma
  if (c >= 0x3B1 && c <= 0x3C9) return c - 0x20;
  if (c >= 0x430 && c <= 0x44F) return c - 0x20;
  if (c >= 0x450 && c <= 0x45F) return c - 0x50;
  return c;
}

std::u32string FoldedPath(std::string_view utf8) {
  std::u32string folded = DecodeUtf8(utf8);
  for (char32_t& c : folded) c = c == U'\\' ? U'/' : FoldCase(c);
  return folded;
}

// The device that a name stands for on Windows, whatever its extension ("NUL.txt" is
// NUL; blanks before the extension do not count either); empty for a plain name.
std::string ReservedDeviceName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  std::string upper;
  for (char c : stem) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c;
  for (const char* device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == device) return upper;
  if (upper.size() >= 4 && (upper.compare(0, 3, "COM") == 0 || upper.compare(0, 3, "LPT") == 0)) {
    const std::string_view number = std::string_view(upper).substr(3);
    // A digit, or the superscripts one, two and three, which Windows reads as digits.
    if ((number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
        number == "\xC2\xB2" || number == "\xC2\xB3")
      return upper;
  }
  return {};
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

void CheckPortableName(const std::string& entryName, const std::string& component) {
  for (const char c : component) {
    if (static_cast<unsigned char>(c) < 0x20) Refuse(entryName, "tem um caractere de controle");
    if (std::string_view("<>\"|?*").find(c) != std::string_view::npos)
      Refuse(entryName,
             std::string("tem o caractere ") + c + ", que o Windows não aceita em nomes");
  }
  if (component.back() == '.' || component.back() == ' ')
    Refuse(entryName, "termina em ponto ou espaço, que o Windows tira do nome");
  const std::string device = ReservedDeviceName(component);
  if (!device.empty())
    Refuse(entryName, "usa o nome " + device + ", reservado a um dispositivo do Windows");
  if (component.size() > kMaxNameUnits || Utf16Units(component) > kMaxNameUnits)
    Refuse(entryName, "tem um nome longo demais");
  if (EndsWith(component, kTemporarySuffix) || EndsWith(component, kHeldSuffix))
    Refuse(entryName, "tem o nome de um arquivo de trabalho da atualização");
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
  for (const std::string& part : components) CheckPortableName(entry.name, part);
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

// The longest paths that unpacking an entry writes, and the entry's collisions with the
// others, checked for the whole archive before anything is written.
void CheckTheWholePlan(const std::vector<PlannedEntry>& plan, const std::string& folder) {
  struct Seen {
    std::string spelling;
    const PlannedEntry* file = nullptr;  // null: a folder
  };
  std::map<std::u32string, Seen> seen;
  auto collide = [](const PlannedEntry& entry, const std::string& other) {
    Refuse(entry.name, "tem o mesmo nome que \"" + other +
                           "\" no Windows, que não distingue maiúsculas de minúsculas");
  };
  for (const PlannedEntry& entry : plan) {
    const std::string target = folder + entry.relativePath;
    if (entry.folderOnly) {
      if (Utf16Units(target) > kMaxFolderUnits)
        Refuse(entry.name, "teria um caminho longo demais para o Windows");
    } else {
      for (const std::string& longest :
           {target + kTemporarySuffix, AsideName(target) + kHeldSuffix})
        if (Utf16Units(longest) > kMaxPathUnits)
          Refuse(entry.name, "teria um caminho longo demais para o Windows");
    }
    // Every folder on the way, then the entry itself.
    std::size_t cut = 0;
    for (;;) {
      cut = entry.relativePath.find(PathSeparator(), cut);
      const bool last = cut == std::string::npos;
      if (last && entry.folderOnly) cut = entry.relativePath.size();
      if (cut == std::string::npos) break;
      const std::string path = entry.relativePath.substr(0, cut);
      const auto [at, added] = seen.try_emplace(FoldedPath(path), Seen{path, nullptr});
      if (!added && (at->second.file || at->second.spelling != path))
        collide(entry, at->second.file ? at->second.file->name : at->second.spelling);
      if (last) break;
      ++cut;
    }
    if (entry.folderOnly) continue;
    const auto [at, added] =
        seen.try_emplace(FoldedPath(entry.relativePath), Seen{entry.relativePath, &entry});
    if (!added) collide(entry, at->second.file ? at->second.file->name : at->second.spelling);
  }
}

// Every change an unpacking has made to the target folder, in order, so that a failure
// midway can undo them all and leave the folder as it was: folders created, new files
// written beside their targets, and renames (a file that is replaced steps aside under
// its AsideName first, as Windows lets a running program or a loaded library be renamed
// but not replaced; an older file under that name is held meanwhile).
class UnpackJournal {
 public:
  ~UnpackJournal() {
    if (!done_) rollBack();
  }

  void createdFolder(const std::string& path) { steps_.push_back({Kind::Folder, path, {}}); }
  void wroteTemporary(const std::string& path) { steps_.push_back({Kind::Temporary, path, {}}); }
  // Renames and notes it; false (nothing noted) when the rename failed.
  bool rename(const std::string& from, const std::string& to) {
    if (!RenameFile(from, to)) return false;
    steps_.push_back({Kind::Rename, from, to});
    return true;
  }
  void noteAside(const std::string& path) { asides_.push_back(path); }
  void noteHeld(const std::string& path) { held_.push_back(path); }

  // Everything is in place: the replaced files are no longer needed. One that the system
  // still uses (a library of the running program) stays under its AsideName until the
  // next update.
  void commit() noexcept {
    done_ = true;
    for (const std::string& path : held_) RemoveWorkFile(path);
    for (const std::string& path : asides_) RemoveWorkFile(path);
  }

  void rollBack() noexcept {
    done_ = true;
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
      switch (step->kind) {
        case Kind::Rename:
          RenameFile(step->b, step->a);
          break;
        case Kind::Temporary:
          RemoveWorkFile(step->a);
          break;
        case Kind::Folder: {
          std::error_code ec;
          std::filesystem::remove(FileSystemPath(step->a), ec);  // only while it is empty
          break;
        }
      }
    }
  }

 private:
  // A read-only file is deleted too: Windows refuses to delete one that keeps the
  // attribute.
  static void RemoveWorkFile(const std::string& path) noexcept {
    if (!FileExists(path)) return;
    SetDosAttributes(path, 0);
    RemoveFile(path);
  }

  enum class Kind { Folder, Temporary, Rename };
  struct Step {
    Kind kind;
    std::string a, b;
  };
  std::vector<Step> steps_;
  std::vector<std::string> asides_, held_;
  bool done_ = false;
};

// Writes the entry whole into a temporary file beside its target, with its attributes.
void WriteTemporary(zip_t* archive, const PlannedEntry& entry, const std::string& target,
                    UnpackJournal& journal) {
  auto fail = [&](const std::string& why) -> Error {
    return Error("Erro ao descompactar \"" + entry.name + "\": " + why);
  };
  if (PathExists(target) && !FileExists(target)) throw fail("há uma pasta com o nome " + target);
  std::unique_ptr<zip_file_t, EntryCloser> source(zip_fopen_index(archive, entry.index, 0));
  if (!source) throw fail(zip_strerror(archive));

  const std::string temporary = target + kTemporarySuffix;
  // On Windows the file gets the protected access list of the program's files: a program
  // that a SYSTEM task runs can be replaced by nobody but the administrators.
  std::unique_ptr<OutputFile> out;
  try {
    out = std::make_unique<OutputFile>(temporary);
  } catch (const Error& e) {
    throw fail(e.what());
  }
  journal.wroteTemporary(temporary);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    // libzip checks the entry's CRC-32 when the data ends and fails the read then.
    const zip_int64_t n = zip_fread(source.get(), buffer.data(), buffer.size());
    if (n < 0) throw fail(zip_file_strerror(source.get()));
    if (n == 0) break;
    try {
      out->write(buffer.data(), static_cast<std::size_t>(n));
    } catch (const Error& e) {
      throw fail(e.what());
    }
  }
  try {
    out->close();
  } catch (const Error& e) {
    throw fail(e.what());
  }
  ApplyAttributes(entry, temporary);
  if (entry.hasTime) SetFileModificationTime(temporary, entry.modificationTime);
}

// The written file takes its target's name; a file there steps aside first.
void PutInPlace(const PlannedEntry& entry, const std::string& target, UnpackJournal& journal) {
  const std::string temporary = target + kTemporarySuffix;
  const Error failure("Erro ao descompactar \"" + entry.name +
                      "\": não foi possível gravar o arquivo " + target);
  if (FileExists(target)) {
    const std::string aside = AsideName(target);
    if (FileExists(aside)) {
      if (!journal.rename(aside, aside + kHeldSuffix)) throw failure;
      journal.noteHeld(aside + kHeldSuffix);
    }
    if (!journal.rename(target, aside)) throw failure;
    journal.noteAside(aside);
  }
  if (!journal.rename(temporary, target)) throw failure;
}

// Creates the folder and the missing ones above it, noting each that it made.
void CreateFolders(const std::string& path, const std::string& entryName, UnpackJournal& journal) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  for (fs::path p = FileSystemPath(path); !p.empty() && !fs::exists(p); p = p.parent_path()) {
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto p = missing.rbegin(); p != missing.rend(); ++p) {
    std::error_code ec;
    if (!fs::create_directory(*p, ec) || ec) break;
    journal.createdFolder(Utf8Path(*p));
  }
  if (!fs::is_directory(FileSystemPath(path)))
    throw Error("Erro ao descompactar \"" + entryName + "\": não foi possível criar a pasta " +
                path);
}

void Unpack(zip_t* archive, const std::string& zipName, const std::string& targetFolder,
            const std::string& requiredFile) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  std::vector<PlannedEntry> plan;
  for (zip_int64_t i = 0; i < count; ++i)
    plan.push_back(PlanEntry(archive, static_cast<zip_uint64_t>(i)));

  std::string folder = targetFolder;
  if (!folder.empty() && folder.back() != '/' && folder.back() != PathSeparator())
    folder += PathSeparator();
  CheckTheWholePlan(plan, folder);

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

  // First every file is written whole beside its target, then each takes its name: a
  // damaged entry or a full disk fails before anything was replaced, and a failure while
  // the names change undoes them all (the journal's destructor).
  UnpackJournal journal;
  for (const PlannedEntry& entry : plan) {
    const std::string target = folder + entry.relativePath;
    if (entry.folderOnly) {
      CreateFolders(target, entry.name, journal);
      continue;
    }
    const std::size_t cut = target.find_last_of(std::string("/") + PathSeparator());
    if (cut != std::string::npos) CreateFolders(target.substr(0, cut), entry.name, journal);
    WriteTemporary(archive, entry, target, journal);
  }
  for (const PlannedEntry& entry : plan)
    if (!entry.folderOnly) PutInPlace(entry, folder + entry.relativePath, journal);
  journal.commit();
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
