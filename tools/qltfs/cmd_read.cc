// qltfs read: reads a file from any source the accessor knows (a local path,
// a "qvf:\" path of the virtual storage, an FTP path once connected) and
// reports the throughput; with --to it writes what it read through a second
// accessor. qltfs exists: FileIsExist's answer, as the exit status too.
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
  bool ok = access.OpenFile(CComBSTR(ToWide(scratch.string()).c_str()), ACCESS_MODE_WRITE) != 0;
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
  if (async && mode == ACCESS_MODE_READ) access.EnableAsyncRead(1, static_cast<int>(ring));
  // One leading '/' is the separator after the host; a path that starts
  // with another (from "%2F") stays absolute.
  if (!access.OpenFile(CComBSTR(ToWide("/" + loc.path).c_str()), mode))
    Fail("read", "cannot open " + shown + (mode == ACCESS_MODE_READ ? " for reading: " : " for writing: ") +
                     ErrorText(GetLastError()));
  if (async && mode == ACCESS_MODE_WRITE) access.EnableAsyncWrite(1, static_cast<int>(ring));
  return shown;
}

void RunRead(const std::string& source, const std::string& target, bool async, const std::string& asyncSize,
             const std::string& blockText) {
  const auto block = static_cast<long long>(SizeOption("read", "--block", blockText, 1, 1 << 30));
  const auto ring = async ? static_cast<long long>(SizeOption(
                                "read", "--async size", asyncSize.empty() ? "10M" : asyncSize, 1, (1ULL << 31) - 1))
                          : 0;

  QLCT_FileAccess in;
  std::string inName = source;
  if (IsFtpUrl(source)) {
    inName = OpenFtp(in, source, ACCESS_MODE_READ, async, ring);
  } else {
    if (async) {
      if (!MakeLocalBackEnd(in)) Fail("read", "cannot set up read-ahead (no writable temporary folder)");
      in.EnableAsyncRead(1, static_cast<int>(ring));
    }
    if (!in.OpenFile(CComBSTR(ToWide(source).c_str()), ACCESS_MODE_READ))
      Fail("read", CannotText("open", source, GetLastError()));
  }
  unsigned long long total = in.GetLength();

  QLCT_FileAccess out;
  std::string outName = target;
  const bool ftpOut = IsFtpUrl(target);
  if (ftpOut) {
    outName = OpenFtp(out, target, ACCESS_MODE_WRITE, async, ring);
  } else if (!target.empty()) {
    if (!out.OpenFile(CComBSTR(ToWide(target).c_str()), ACCESS_MODE_WRITE))
      Fail("read", CannotText("create", target, GetLastError()));
    if (async) out.EnableAsyncWrite(1, static_cast<int>(ring));
  }

  std::vector<BYTE> buffer(static_cast<size_t>(block));
  unsigned long long done = 0;
  ProgressBar bar(static_cast<LONGLONG>(total), stderr, ProgressBar::OutputIsTerminal(stderr));
  bar.Start();
  for (;;) {
    int n = in.Read(buffer.data(), static_cast<int>(block));
    if (n < 0)
      Fail("read",
           "reading '" + inName + "' failed after " + std::to_string(done) + " bytes: " + ErrorText(GetLastError()));
    if (n == 0) break;
    if (!target.empty() && out.Write(buffer.data(), n) == 0)
      Fail("read",
           "writing '" + outName + "' failed after " + std::to_string(done) + " bytes: " + ErrorText(GetLastError()));
    done += static_cast<unsigned long long>(n);
    bar.Update(total ? static_cast<int>(std::min<unsigned long long>(100, done * 100 / total)) : 0,
               static_cast<LONGLONG>(done), static_cast<LONGLONG>(done));
  }
  in.CloseFile();
  // The FTP back-end's close leaves the upload's outcome in the last error.
  if (!target.empty() && (!out.CloseFile() || (ftpOut && GetLastError() != 0)))
    Fail("read", "closing '" + outName + "' failed: not all bytes written");
  bar.Finish(static_cast<LONGLONG>(done));
  double seconds = bar.Seconds();
  if (total && done != total)
    Fail("read", "read " + std::to_string(done) + " of " + std::to_string(total) + " bytes of '" + inName + "'");
  std::printf("read %llu bytes in %.2f s (%.1f MiB/s)%s\n", done, seconds,
              seconds > 0 ? static_cast<double>(done) / seconds / (1 << 20) : 0.0,
              target.empty() ? "" : (", written to " + outName).c_str());
}

}  // namespace

void AddReadCommand(CLI::App& app) {
  auto* cmd = app.add_subcommand("read",
                                 "Read a file from any source (local, qvf:\\ virtual storage, "
                                 "ftp://user:password@host:port/path) and report "
                                 "the throughput; optionally write it elsewhere");
  auto source = std::make_shared<std::string>();
  auto target = std::make_shared<std::string>();
  auto asyncSize = std::make_shared<std::string>("10M");
  auto block = std::make_shared<std::string>("1M");
  cmd->add_option("SRC", *source,
                  "file to read; an ftp:// URL may leave out the user and password, which then come from "
                  "QLTFS_FTP_USER/QLTFS_FTP_PASSWORD or ~/.netrc; end it with ;passive for passive mode")
      ->required();
  cmd->add_option("--to", *target, "write what is read to this file (any writable source, or an ftp:// URL)");
  auto* async =
      cmd->add_option("--async", *asyncSize, "read ahead (and write behind) through a ring of SIZE bytes (default 10M)")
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
    int answer = FileIsExist(CComBSTR(ToWide(*path).c_str()));
    std::printf("%d\n", answer);
    if (!answer) throw CLI::RuntimeError(1);
  });
}
