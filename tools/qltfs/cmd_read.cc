// qltfs read: reads a file from any source the accessor knows (a local path,
// a "qvf:\" path of the virtual storage, an FTP path once connected, an
// oss:// object or an http(s):// URL through the web plug-in) and reports the
// throughput; with --to it writes what it read through a second accessor, or
// through the safe writer for an oss:// object. qltfs exists: FileIsExist's
// answer, as the exit status too.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "ftp_url.h"
#include "places.h"
#include "progress.h"
#include "qltfsdk/qltfsdk.h"
#include "sizes.h"
#include "text.h"

namespace {

// A facade whose back-end is the local one: made by a write open of a
// scratch file (the facade keeps its first back-end), which read-ahead needs.
bool MakeLocalBackEnd(QLCT_FileAccess& access) {
  std::error_code ec;
  std::filesystem::path scratch = std::filesystem::temp_directory_path(ec) / "qltfs-read.scratch";
  if (ec) return false;
  bool ok = access.OpenFile(CComBSTR(ToWide(NativeText(scratch)).c_str()), ACCESS_MODE_WRITE) != 0;
  access.CloseFile();
  std::filesystem::remove(scratch, ec);
  return ok;
}

// Logs a facade on to the FTP server of url and opens its file in mode.
// Returns the URL as messages show it (no password).
std::string OpenFtp(QLCT_FileAccess& access, const std::string& url, DWORD mode, bool async, long long ring) {
  FtpLocation loc;
  std::string error;
  if (!ParseFtpUrl(url, &loc, &error)) Fail("read", "bad FTP URL: " + error, 2);
  FillFtpCredentials(&loc);
  std::string shown = ShownFtpUrl(loc);
  access.Initialize(16);
  std::wstring host = ToWide(loc.host + (loc.passive ? ";passive" : ""));
  if (!access.LogInHost(CComBSTR(host.c_str()), CComBSTR(ToWide(loc.user).c_str()),
                        CComBSTR(ToWide(loc.password).c_str()), loc.port))
    Fail("read", "cannot log in to " + shown + ": " + ErrorText(GetLastError()));
  if (async && mode == ACCESS_MODE_READ && !access.EnableAsyncRead(1, static_cast<int>(ring)))
    Fail("read", "cannot start read-ahead for " + shown + ": " + ErrorText(GetLastError()));
  // One leading '/' is the separator after the host; a path that starts
  // with another (from "%2F") stays absolute.
  if (!access.OpenFile(CComBSTR(ToWide("/" + loc.path).c_str()), mode)) {
    const DWORD error = GetLastError();
    if (mode == ACCESS_MODE_WRITE && error == 12003)
      Fail("read", "cannot open " + shown + " for writing: the server refused to store the file (error 12003)");
    Fail("read",
         "cannot open " + shown + (mode == ACCESS_MODE_READ ? " for reading: " : " for writing: ") + ErrorText(error));
  }
  if (async && mode == ACCESS_MODE_WRITE && !access.EnableAsyncWrite(1, static_cast<int>(ring)))
    Fail("read", "cannot start write-behind for " + shown + ": " + ErrorText(GetLastError()));
  return shown;
}

// The words for a failed close of the destination: the FTP back-end leaves
// the server's refusal (a full or read-only store) in the last error.
std::string CloseFailureText(bool bFtp, DWORD nError) {
  if (bFtp && nError == 12003) return "the server refused to store the file (error 12003)";
  return nError == ERROR_SUCCESS ? std::string("not every byte reached it") : ErrorText(nError);
}

struct WriterDeleter {
  void operator()(QLCT_FileEx* p) const { QLCT_DeleteFileExObj(p); }
};

// The safe writer on an oss:// object, for --to; no write cache, so the
// plug-in's own memory limit bounds what is held. Fails the command when the
// object cannot be created.
std::unique_ptr<QLCT_FileEx, WriterDeleter> OpenObjectWriter(const std::string& target) {
  std::unique_ptr<QLCT_FileEx, WriterDeleter> writer(QLCT_CreateFileExObj());
  QLCT_FIlEACCESSINFO_ST info{0, 0, 0, 32u << 20, nullptr, 4u << 20, 16u << 20};
  if (!writer || !writer->Initialize(&info))
    Fail("read", "cannot set up the writer for '" + target + "': " + ErrorText(GetLastError()));
  if (!writer->CreateKXFile(CComBSTR(ToWide(target).c_str()), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr))
    Fail("read", "cannot create '" + target + "': " + WebErrorText(GetLastError(), false));
  return writer;
}

void RunRead(const std::string& source, const std::string& target, bool async, const std::string& asyncSize,
             const std::string& blockText) {
  const auto block = static_cast<long long>(SizeOption("read", "--block", blockText, 1, 1 << 30));
  const auto ring =
      async ? static_cast<long long>(
                  SizeOption("read", "--async size", asyncSize.empty() ? "10M" : asyncSize, 64 << 10, (1ULL << 31) - 1))
            : 0;

  if (IsLocalPath(source)) {
    if (std::string kind = NotAFileKind(source); !kind.empty())
      Fail("read", "cannot read '" + source + "': it is " + kind + ", not a regular file");
  }
  // The null device takes everything: reading into it is reading alone.
  const bool sink = !target.empty() && IsLocalPath(target) && IsNullDevice(target);
  if (!target.empty() && !sink && IsLocalPath(target)) {
    if (std::string kind = NotAFileKind(target); !kind.empty())
      Fail("read", "cannot write to '" + target + "': it is " + kind + "; --to writes regular files only");
    // Opening the destination empties it: refuse the source under any name.
    if (IsLocalPath(source) && IsSameFile(source, target))
      Fail("read", "cannot read '" + source + "' into '" + target + "': they are the same file");
  }
  if ((IsVirtualPath(source) || IsObjectUrl(source)) && source == target)
    Fail("read", "cannot read '" + source + "' into itself: they are the same file");
  if (IsWebUrl(target) && !IsObjectUrl(target))
    Fail("read", "cannot write to '" + target + "': http(s):// URLs are read-only; --to takes oss:// objects", 2);
  const bool writes = !target.empty() && !sink;

  QLCT_FileAccess in;
  std::string inName = source;
  if (IsFtpUrl(source)) {
    inName = OpenFtp(in, source, ACCESS_MODE_READ, async, ring);
  } else if (IsWebUrl(source)) {
    // The plug-in reads with ranged requests; read-ahead runs once it is open.
    if (!in.OpenFile(CComBSTR(ToWide(source).c_str()), ACCESS_MODE_READ))
      Fail("read", "cannot open '" + source + "': " + WebErrorText(GetLastError(), false));
    if (async && !in.EnableAsyncRead(1, static_cast<int>(ring)))
      Fail("read", "cannot start read-ahead for '" + source + "': " + WebErrorText(GetLastError(), false));
  } else {
    // Read-ahead runs on the local back-end, which a plain path gets only
    // through a first write open; a virtual-storage path keeps its own.
    if (async && IsLocalPath(source) && !MakeLocalBackEnd(in))
      Fail("read", "cannot set up read-ahead (no writable temporary folder)");
    if (async && IsLocalPath(source) && !in.EnableAsyncRead(1, static_cast<int>(ring)))
      Fail("read", "cannot start read-ahead for '" + source + "': " + ErrorText(GetLastError()));
    if (!in.OpenFile(CComBSTR(ToWide(source).c_str()), ACCESS_MODE_READ))
      Fail("read", CannotText("open", source, GetLastError()));
  }
  unsigned long long total = in.GetLength();

  QLCT_FileAccess out;
  std::string outName = target;
  const bool ftpOut = IsFtpUrl(target);
  const bool objectOut = IsObjectUrl(target);
  std::unique_ptr<QLCT_FileEx, WriterDeleter> objectWriter;
  if (objectOut) {
    objectWriter = OpenObjectWriter(target);
  } else if (ftpOut) {
    outName = OpenFtp(out, target, ACCESS_MODE_WRITE, async, ring);
  } else if (writes) {
    if (!out.OpenFile(CComBSTR(ToWide(target).c_str()), ACCESS_MODE_WRITE))
      Fail("read", CannotText("create", target, GetLastError()));
    if (async && !out.EnableAsyncWrite(1, static_cast<int>(ring)))
      Fail("read", "cannot start write-behind for '" + target + "': " + ErrorText(GetLastError()));
  }
  // The virtual storage answers a write with 1, the others with the count.
  const bool countsBytes = !IsVirtualPath(target);
  const bool webIn = IsWebUrl(source);
  auto inWords = [webIn](DWORD error) { return webIn ? WebErrorText(error, false) : ErrorText(error); };
  auto outWords = [objectOut](DWORD error) { return objectOut ? WebErrorText(error, false) : ErrorText(error); };

  std::vector<BYTE> buffer(static_cast<size_t>(block));
  unsigned long long done = 0;
  ProgressBar bar(static_cast<LONGLONG>(total), stderr, ProgressBar::OutputIsTerminal(stderr));
  bar.Start();
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    int n = in.Read(buffer.data(), static_cast<int>(block));
    if (n < 0 || (n == 0 && done < total)) {
      // Short of the length: the source failed (a time-out, a dropped
      // connection) or shrank.
      const DWORD error = GetLastError();
      bar.Finish(static_cast<LONGLONG>(done));
      Fail("read", "reading '" + inName + "' failed after " + std::to_string(done) + " of " + std::to_string(total) +
                       " bytes: " + (error == ERROR_SUCCESS ? std::string("the source ended early") : inWords(error)));
    }
    if (n == 0) break;
    if (objectOut) {
      DWORD written = 0;
      if (!objectWriter->WriteFile(buffer.data(), static_cast<DWORD>(n), &written, nullptr) ||
          written != static_cast<DWORD>(n)) {
        const DWORD error = GetLastError();
        bar.Finish(static_cast<LONGLONG>(done));
        Fail("read", "writing '" + outName + "' failed after " + std::to_string(done) + " bytes: " +
                         (error == ERROR_SUCCESS ? std::string("the write was refused") : outWords(error)));
      }
    } else if (writes) {
      const int written = out.Write(buffer.data(), n);
      if (countsBytes ? written != n : written <= 0) {
        const DWORD error = GetLastError();
        bar.Finish(static_cast<LONGLONG>(done));
        Fail("read", "writing '" + outName + "' failed after " + std::to_string(done) + " bytes: " +
                         (error == ERROR_SUCCESS ? std::string("the write was refused") : ErrorText(error)));
      }
    }
    done += static_cast<unsigned long long>(n);
    bar.Update(total ? static_cast<int>(std::min<unsigned long long>(100, done * 100 / total)) : 0,
               static_cast<LONGLONG>(done), static_cast<LONGLONG>(done));
  }
  in.CloseFile();
  if (objectOut) {
    // The object is stored only when the close says so (the last part and
    // the completion, or the single upload, happen there).
    SetLastError(ERROR_SUCCESS);
    if (!objectWriter->CloseHandle()) {
      const DWORD error = GetLastError();
      bar.Finish(static_cast<LONGLONG>(done));
      Fail("read", "closing '" + outName + "' failed: " +
                       (error == ERROR_SUCCESS ? std::string("not every byte reached it") : outWords(error)));
    }
  } else if (writes) {
    // Written behind or uploaded: the close tells whether all of it arrived;
    // the FTP back-end's close leaves the upload's outcome in the last error.
    SetLastError(ERROR_SUCCESS);
    const bool closed = out.CloseFile() != 0;
    const DWORD error = GetLastError();
    if (!closed || (ftpOut && error != ERROR_SUCCESS)) {
      bar.Finish(static_cast<LONGLONG>(done));
      Fail("read", "closing '" + outName + "' failed: " + CloseFailureText(ftpOut, error));
    }
  }
  if (writes && IsVirtualPath(target)) {
    // The storage's writes answer 1 whatever they stored: its length says.
    QLCT_FileAccess check;
    const unsigned long long stored =
        check.OpenFile(CComBSTR(ToWide(target).c_str()), ACCESS_MODE_READ) ? check.GetLength() : 0;
    check.CloseFile();
    if (stored != done) {
      bar.Finish(static_cast<LONGLONG>(done));
      Fail("read", "writing '" + outName + "' failed: the storage holds " + std::to_string(stored) + " of " +
                       std::to_string(done) + " bytes");
    }
  }
  bar.Finish(static_cast<LONGLONG>(done));
  double seconds = bar.Seconds();
  std::printf("read %llu bytes in %.2f s (%.1f MiB/s)%s\n", done, seconds,
              seconds > 0 ? static_cast<double>(done) / seconds / (1 << 20) : 0.0,
              writes ? (", written to " + outName).c_str()
              : sink ? ", discarded"
                     : "");
}

}  // namespace

void AddReadCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand("read",
                                 "Read a file from any source (local, qvf:\\ virtual storage, "
                                 "ftp://user:password@host:port/path, oss://bucket/key, http(s)://) and report "
                                 "the throughput; optionally write it elsewhere");
  auto source = std::make_shared<std::string>();
  auto target = std::make_shared<std::string>();
  auto asyncSize = std::make_shared<std::string>("10M");
  auto block = std::make_shared<std::string>("1M");
  cmd->add_option("SRC", *source,
                  "file to read; an ftp:// URL may leave out the user and password, which then come from "
                  "QLTFS_FTP_USER/QLTFS_FTP_PASSWORD or ~/.netrc; end it with ;passive for passive mode")
      ->required();
  cmd->add_option("--to", *target,
                  "write what is read to this file (a local or qvf:\\ file, an ftp:// URL or an oss://bucket/key "
                  "object; /dev/null discards it); never the source itself");
  auto* async = cmd->add_option("--async", *asyncSize,
                                "read ahead (and write behind) through a ring of SIZE bytes, 64K to 2G-1 (default 10M)")
                    ->expected(0, 1);
  cmd->add_option("--block", *block, "bytes per read request (default 1M)");
  cmd->callback([=] { RunRead(*source, *target, async->count() > 0, *asyncSize, *block); });
}

void AddExistsCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand("exists",
                                 "Tell whether a file exists (local, qvf:\\, or a URL through the web "
                                 "plug-in); exit status 0 when it does, 1 when not");
  auto path = std::make_shared<std::string>();
  cmd->add_option("PATH", *path, "file to look for")->required();
  cmd->callback([=] {
    // The library answers for anything readable; a folder is not a file.
    if (IsLocalPath(*path) && path->find("://") == std::string::npos) {
      if (std::string kind = NotAFileKind(*path); !kind.empty()) {
        std::printf("0\n");
        Fail("exists", "'" + *path + "' is " + kind + ", not a file");
      }
    }
    SetLastError(ERROR_SUCCESS);
    int answer = FileIsExist(CComBSTR(ToWide(*path).c_str()));
    const DWORD error = GetLastError();
    std::printf("%d\n", answer);
    if (answer) return;
    // A URL may be unanswerable rather than absent (refused, timed out,
    // forbidden): say why, the exit status stays 1.
    const bool web = IsWebUrl(*path) || IsFtpUrl(*path);
    if (web && error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
      Fail("exists", "'" + *path + "': " + WebErrorText(error, IsFtpUrl(*path)));
    throw CLI::RuntimeError(1);
  });
}
