/*
 * Turns a failed start into a known cause, with advice for the person at the computer and a hint
 * for the process log. failureFactsOf gathers the evidence first: the error text, the state of the
 * data directory, PostgreSQL's last FATAL line and the holders of taken ports. diagnoseFailure
 * then works on those facts alone and looks at nothing on the system, so facts made by hand take
 * the same path. Causes are told apart mostly by fixed phrases, so rewording a message elsewhere
 * can make its cause go unrecognised.
 */
#include "core/failure_cause.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "base/paths.h"
#include "base/spawn.h"

namespace zorvin {
namespace {

// How much of the end of PostgreSQL's log is read for its last FATAL line.
constexpr off_t LOG_TAIL_BYTES = 16384;
constexpr std::uint64_t BYTES_PER_MB = 1ull << 20;

// Plain, case-sensitive substring search; one match is enough.
bool mentions(const std::string& text, std::initializer_list<const char*> words) {
  for (const char* word : words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

// PostgreSQL's programs refuse to run as root, each in its own words.
bool refusedRoot(const failureFacts& f) {
  // The refusal may stand in the error text or only in the server's log, so both are searched.
  for (const std::string* text : {&f.errorText, &f.lastFatal}) {
    if (mentions(*text, {"cannot be run as root", "execution of the PostgreSQL server is not permitted"})) {
      return true;
    }
  }
  return false;
}

bool diskFull(const failureFacts& f) {
  for (const std::string* text : {&f.errorText, &f.lastFatal}) {
    if (mentions(*text, {"No space left on device", "could not extend file"})) return true;
  }
  // Without a measurement only the messages count. The limit is 33554432 bytes: 33554431 free is a
  // full disk, 33554432 is not.
  return f.freeBytes && *f.freeBytes < DISK_FULL_BELOW_BYTES;
}

bool dataNotWritable(const failureFacts& f) {
  if (!f.dataWritable) return true;
  // The path must be in the text too, since a permission error may concern another file. An empty
  // dataDir is excluded because find("") matches every text.
  return !f.dataDir.empty() && mentions(f.errorText, {"Permission denied"}) &&
         f.errorText.find(f.dataDir) != std::string::npos;
}

bool damagedInstallation(const failureFacts& f) {
  if (mentions(f.errorText, {"Exec format error", "error while loading shared libraries",
                             "cannot execute", "Bad CPU type", "binaries not found under",
                             "not found under ", "missing under "})) {
    return true;
  }
  // A program or file of the tree that is gone or cannot be opened.
  return !f.root.empty() && f.errorText.find(f.root) != std::string::npos &&
         mentions(f.errorText, {"No such file or directory", "Permission denied"});
}

bool badServerSetting(const std::string& fatal) {
  return mentions(fatal, {"configuration file", "invalid value for parameter",
                          "unrecognized configuration parameter", "parameter \""});
}

std::string megabytes(std::uint64_t bytes) {
  // Whole units, rounded down: 33554431 bytes give "31 MB".
  return std::to_string(bytes / BYTES_PER_MB) + " MB";
}

std::string portAdvice(const heldPort& held) {
  std::string who = held.program.empty() ? "" : " (" + held.program + ")";
  return "برنامج آخر على هذا الكمبيوتر يستخدم المنفذ " + std::to_string(held.port) + who +
         ". أغلق ذلك البرنامج، أو اطلب من مسؤول الأجهزة نقل Zorvin إلى منفذ آخر بالإعداد " +
         held.setting + "، ثم اضغط إعادة المحاولة.";
}

std::string portHint(const heldPort& held) {
  std::string who = held.program.empty()
                        ? "another program (not visible to this user)"
                        : held.program + " (process " + std::to_string(held.pid) + ")";
  return "port " + std::to_string(held.port) + " (" + held.role + ", " + held.setting +
         ") is held by " + who + ": end that program or set " + held.setting + " to a free port";
}

std::string joinHints(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + "; " + b;
}

// The cause without PostgreSQL's own words.
failureCause knownCause(const failureFacts& f) {
  if (refusedRoot(f)) {
    return {{"يعمل Zorvin بحساب مدير النظام (root)، وقاعدة البيانات لا تعمل بهذا الحساب. شغّل "
             "Zorvin من حساب المستخدم العادي؛ إعادة المحاولة وحدها لن تنفع.",
             RUN_AS_ROOT_REFERENCE},
            "the hub runs as root, which PostgreSQL refuses: run it as an ordinary user"};
  }
  if (diskFull(f)) {
    // A full-disk message can arrive without a measured size; the hint gives the number only when
    // there is one.
    std::string room = f.freeBytes ? "has " + megabytes(*f.freeBytes) + " free" : "is full";
    return {{"قرص هذا الكمبيوتر ممتلئ. احذف ملفات لا تحتاجها أو انقلها إلى قرص آخر، ثم اضغط "
             "إعادة المحاولة.",
             DISK_FULL_REFERENCE},
            "the file system of the data directory " + f.dataDir + " " + room +
                " (ZORVIN_DATA chooses the directory)"};
  }
  // Must stay ahead of damagedInstallation: the data directory defaults to a place under the root,
  // so a permission error on it also contains the root's path and would be reported as a damaged
  // file.
  if (dataNotWritable(f)) {
    return {{"لا يستطيع Zorvin الكتابة في مجلد بياناته. اطلب من مسؤول الأجهزة أن يعطي حساب "
             "Zorvin صلاحية الكتابة على هذا المجلد، ثم اضغط إعادة المحاولة.",
             DATA_NOT_WRITABLE_REFERENCE},
            "the data directory " + f.dataDir +
                " is not writable by the user the hub runs as: give it to that user or "
                "choose another with ZORVIN_DATA"};
  }
  if (!f.heldPorts.empty()) {
    // Only the first holder is told, even when several ports are taken.
    const heldPort& held = f.heldPorts.front();
    return {{portAdvice(held), PORT_IN_USE_REFERENCE}, portHint(held)};
  }
  if (damagedInstallation(f)) {
    std::string tree = f.root.empty() ? "" : " " + f.root;
    return {{"أحد ملفات Zorvin ناقص أو تالف. أعد تنزيل Zorvin وثبّته من جديد؛ بيانات العيادة "
             "تبقى كما هي.",
             DAMAGED_FILE_REFERENCE},
            "a file of the installation tree" + tree +
                " is missing or damaged: install Zorvin again (ZORVIN_ROOT chooses the tree; "
                "the shapes looked for are pgsql/, hub/.bin/pg/postgresql-* and "
                ".bin/pg/postgresql-*)"};
  }
  // Has to precede the general FATAL case below, which would accept these lines as well.
  if (badServerSetting(f.lastFatal)) {
    std::string pg = joinPath({f.dataDir, "pg"});
    return {{"إعدادات قاعدة البيانات فيها خطأ. اطلب من مسؤول الأجهزة مراجعة الملف "
             "postgresql.conf في مجلد بيانات Zorvin، أو أرسل رمز الدعم لفريق Zorvin.",
             DB_SETTINGS_REFERENCE},
            "look at " + joinPath({pg, "postgresql.conf"}) + " and " +
                joinPath({pg, "postgresql.auto.conf"})};
  }
  // Any other FATAL line. The hint is left empty because diagnoseFailure adds PostgreSQL's own
  // words to it.
  if (!f.lastFatal.empty()) {
    return {{"رفضت قاعدة البيانات أن تعمل. أرسل رمز الدعم لفريق Zorvin، ومعه الملف postgres.log "
             "من مجلد بيانات Zorvin.",
             DB_REFUSED_REFERENCE},
            ""};
  }
  return {};
}

std::string logTail(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  off_t size = ::lseek(fd, 0, SEEK_END);
  // A log of 20000 bytes is read from offset 3616; one of at most 16384 bytes is read whole.
  off_t from = size > LOG_TAIL_BYTES ? size - LOG_TAIL_BYTES : 0;
  std::string tail(static_cast<size_t>(size - from), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
  ::close(fd);
  // Cuts the buffer to the bytes really read, so that no zero bytes follow the text; a failed read
  // leaves it empty.
  tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return tail;
}

bool writable(const std::string& dir) {
  // Creating files in a directory takes both write and search permission. A directory that does
  // not exist yet is no permission problem, so ENOENT passes.
  return ::access(dir.c_str(), W_OK | X_OK) == 0 || errno == ENOENT;
}

std::optional<std::uint64_t> freeSpace(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail counts the blocks open to ordinary users, without those reserved for root, in units
  // of f_frsize: 1000 blocks of 4096 bytes are 4096000.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

// The first listener of the port that lsof shows this user: "p<pid>" and
// "c<command>" fields.
void findHolder(heldPort* held) {
  Command lsof{.program = "lsof",
               .args = {"-nP", "-iTCP:" + std::to_string(held->port), "-sTCP:LISTEN", "-Fpc"}};
  auto output = runCapture(lsof);
  // Without lsof's answer the entry keeps pid 0 and an empty program, which portAdvice and
  // portHint word accordingly.
  if (!output) return;
  std::istringstream lines(*output);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.size() < 2) continue;
    // "p812" gives pid 812 and "cnginx" the program "nginx". The tests for 0 and empty keep the
    // first of each, so later processes on the same port change nothing.
    if (line[0] == 'p' && held->pid == 0) held->pid = std::atol(line.c_str() + 1);
    if (line[0] == 'c' && held->program.empty()) held->program = line.substr(1);
  }
}

// The number that the text has right after `before` and right before
// `after`; 0 when the text does not read so.
int numberBetween(const std::string& text, const std::string& before, const std::string& after) {
  size_t at = text.find(before);
  if (at == std::string::npos) return 0;
  size_t digits = at + before.size();
  size_t end = digits;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  // Five digits at most keep std::stoi within an int. With "port " and " is held by another
  // program", the text "port 5432 is held by another program: x" gives 5432. Only the first
  // occurrence of `before` is tried.
  if (end == digits || end - digits > 5 || text.compare(end, after.size(), after) != 0) return 0;
  return std::stoi(text.substr(digits, end - digits));
}

struct portRole {
  int port;
  const char* role;
  const char* setting;
};

std::vector<portRole> rolesOf(const hubPorts& ports) {
  return {{ports.hub, "the hub port", "ZORVIN_HUB_PORT"},
          {ports.pg, "the database port", "ZORVIN_PG_PORT"},
          {ports.api, "the API port", "ZORVIN_API_PORT"},
          {ports.web, "the web port", "ZORVIN_WEB_PORT"},
          {ports.rest, "the PostgREST port", "ZORVIN_REST_PORT"}};
}

}  // namespace

failureCause diagnoseFailure(const failureFacts& facts) {
  failureCause cause = knownCause(facts);
  if (!facts.lastFatal.empty()) {
    std::string quoted = "PostgreSQL said: " + facts.lastFatal + " (see " +
                         joinPath({facts.dataDir, "postgres.log"}) + ")";
    // PostgreSQL's words go first and the advice on where to look follows after "; ". With no
    // known hint the quote stands alone.
    cause.logHint = joinHints(quoted, cause.logHint);
  }
  return cause;
}

std::string lastFatalLine(const std::string& logTail) {
  // Searching from the end finds the newest refusal; older ones from earlier starts may still be
  // in the tail.
  size_t at = logTail.rfind("FATAL:");
  if (at == std::string::npos) return "";
  size_t end = logTail.find('\n', at);
  // When the line has no line feed, end is npos and substr takes the rest of the text.
  std::string line = logTail.substr(at, end == std::string::npos ? end : end - at);
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::vector<heldPort> heldPortsOf(const std::string& errorText, const std::string& lastFatal,
                                  const hubPorts& ports) {
  std::vector<int> taken;
  // These phrases must match the messages word for word; the first is the one heldError in
  // listener_check.cpp builds. 0 stands for no port named.
  int named = numberBetween(errorText, "port ", " is held by another program");
  if (named == 0) named = numberBetween(errorText, "listen :", ": Address already in use");
  if (named != 0) taken.push_back(named);
  // PostgreSQL's line is not searched for a number: a failed bind of the server is taken to
  // concern the database port.
  if (mentions(lastFatal, {"could not create any TCP/IP sockets", "could not bind",
                           "Address already in use"})) {
    taken.push_back(ports.pg);
  }
  std::vector<heldPort> result;
  for (int port : taken) {
    // The general words stay when the port is none of the five, for instance after a setting
    // changed. If two settings share a port, the first in rolesOf names it.
    heldPort entry{.port = port, .role = "a port of the hub", .setting = "the ZORVIN_ port settings"};
    for (const auto& known : rolesOf(ports)) {
      if (known.port == port) {
        entry.role = known.role;
        entry.setting = known.setting;
        break;
      }
    }
    findHolder(&entry);
    result.push_back(std::move(entry));
  }
  return result;
}

failureFacts failureFactsOf(const std::string& errorText, const layout& l, const hubPorts& ports,
                            bool serverFailed) {
  failureFacts facts{.errorText = errorText, .dataDir = l.data, .root = l.root};
  // An unknown data directory counts as writable, so that it is not itself reported as the cause.
  facts.dataWritable = l.data.empty() || writable(l.data);
  if (!l.data.empty()) facts.freeBytes = freeSpace(l.data);
  if (serverFailed) facts.lastFatal = lastFatalLine(logTail(joinPath({l.data, "postgres.log"})));
  // Needs lastFatal, so it comes after the log has been read.
  facts.heldPorts = heldPortsOf(errorText, facts.lastFatal, ports);
  return facts;
}

}  // namespace zorvin
