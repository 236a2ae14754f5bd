// The web-file plug-in, loaded by name as the SDK loads it, against real
// loopback servers: the strict S3 front, an HTTP server and an FTP server.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "companions/webfile/web_file_api.h"
#include "platform/platform.h"
#include "tests/support/ftp_server.h"
#include "tests/support/s3_server.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr size_t kPart = 5 * 1024 * 1024;  // the smallest part the store takes
const char kBucket[] = "qlt-web-bucket";

// Anonymous GET of url: status and body.
long AnonymousGet(const std::string& url, std::string* body) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
  long status = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return status;
}

struct WebFileDeleter {
  void operator()(CQltWebFile* p) const { p->Destroy(1); }
};
using WebFilePtr = std::unique_ptr<CQltWebFile, WebFileDeleter>;

class WebFileTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_pDir = new TempDir;
    s_pServer = new S3TestServer(s_pDir->file("store"));
    s_pServer->UseInThisProcess();
    s_pServer->CreateBucket(kBucket);
    setenv("QLTFS_WEB_PART_SIZE", std::to_string(kPart).c_str(), 1);
    setenv("QLTFS_WEB_MEMORY_LIMIT", std::to_string(5 * kPart).c_str(), 1);
    setenv("QLTFS_WEB_IDLE_TIMEOUT_MS", "2000", 1);
    HMODULE h = LoadLibraryW(L"QLT_WebFileReader.dll");
    ASSERT_NE(h, nullptr);
    s_pfnCreate = reinterpret_cast<PFN_CreateWebFileWriter>(GetProcAddress(h, "CreateWebFileWriter"));
    s_pfnExists = reinterpret_cast<PFN_WebFileIsExist>(GetProcAddress(h, "WebFileIsExist"));
    ASSERT_TRUE(s_pfnCreate && s_pfnExists);
  }
  static void TearDownTestSuite() {
    delete s_pServer;
    delete s_pDir;
  }
  void SetUp() override { s_pServer->Reset(); }

  static std::string Url(const std::string& key) { return std::string("oss://") + kBucket + "/" + key; }

  // A new object given the option words and then path; null when the open fails.
  static WebFilePtr Open(const std::string& path, std::vector<const wchar_t*> options = {}) {
    WebFilePtr file(s_pfnCreate());
    for (const wchar_t* word : options) file->SetOrOpen(CComBSTR(word).m_str);
    if (file->SetOrOpen(CComBSTR(QltUtf8ToWide(path).c_str()).m_str) <= 0) return nullptr;
    return file;
  }

  // Writes data in random slices of 1 byte to 3 MiB; true when every write took all.
  static bool WriteSlices(CQltWebFile* file, const std::string& data, unsigned seed) {
    std::mt19937 rng(seed);
    for (size_t done = 0; done < data.size();) {
      size_t n = std::min<size_t>(data.size() - done, rng() % 3 == 0 ? rng() % 64 + 1 : rng() % (3 << 20) + 1);
      if (file->Write(data.data() + done, static_cast<DWORD>(n)) != static_cast<int>(n)) return false;
      done += n;
    }
    return true;
  }

  // The whole object read back through the plug-in; "<absent>" when it cannot be opened.
  static std::string ReadBack(const std::string& path) {
    WebFilePtr file = Open(path, {L"ReadOnly"});
    if (!file) return "<absent>";
    std::string data;
    std::vector<char> buf(100000);
    int n;
    while ((n = file->Read(buf.data(), static_cast<DWORD>(buf.size()))) > 0) data.append(buf.data(), n);
    return data;
  }

  static int Exists(const std::string& path) { return s_pfnExists(SysAllocString(QltUtf8ToWide(path).c_str())); }

  static int CountRequests(const std::string& method, const std::string& queryPart) {
    int n = 0;
    for (const S3Request& r : s_pServer->Requests())
      if (r.method == method && r.query.find(queryPart) != std::string::npos) ++n;
    return n;
  }

  static TempDir* s_pDir;
  static S3TestServer* s_pServer;
  static PFN_CreateWebFileWriter s_pfnCreate;
  static PFN_WebFileIsExist s_pfnExists;
};

TempDir* WebFileTest::s_pDir = nullptr;
S3TestServer* WebFileTest::s_pServer = nullptr;
PFN_CreateWebFileWriter WebFileTest::s_pfnCreate = nullptr;
PFN_WebFileIsExist WebFileTest::s_pfnExists = nullptr;

TEST_F(WebFileTest, ObjectsOfEverySizeRoundTrip) {
  const char* large = std::getenv("QLTFS_TEST_WEB_LARGE_MIB");
  size_t nLarge = (large ? std::strtoul(large, nullptr, 10) : 64) << 20;
  struct Case {
    size_t size;
    bool putMode;
    bool multipart;
  } cases[] = {{0, false, false},
               {1, false, false},
               {kPart, false, false},
               {kPart + 1, false, true},
               {nLarge + 12345, false, true},
               {3 * kPart, true, false},
               {0, true, false}};
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE("size " + std::to_string(c.size) + (c.putMode ? " put mode" : ""));
    s_pServer->Reset();
    std::string key = "round/" + std::to_string(seed) + ".bin";
    std::string data = RandomBytes(c.size, ++seed);
    WebFilePtr file = c.putMode ? Open(Url(key), {L"PutMode"}) : Open(Url(key));
    ASSERT_TRUE(file);
    ASSERT_TRUE(WriteSlices(file.get(), data, seed));
    EXPECT_EQ(file->GetSize(), static_cast<__int64>(c.size));
    ASSERT_EQ(file->Close(), 1) << GetLastError();
    EXPECT_EQ(CountRequests("POST", "uploads="), c.multipart ? 1 : 0);
    EXPECT_EQ(s_pServer->OpenUploads(), 0);
    EXPECT_TRUE(ReadBack(Url(key)) == data);
  }
}

TEST_F(WebFileTest, PublicWebFileIsReadableWithoutCredentials) {
  for (bool bPublic : {true, false}) {
    for (size_t size : {size_t{10}, 2 * kPart}) {  // one PUT, and a multipart upload
      std::string key = std::string(bPublic ? "public" : "private") + std::to_string(size);
      std::string data = RandomBytes(size, 7);
      WebFilePtr file = bPublic ? Open(Url(key), {L"PublicWebFile"}) : Open(Url(key));
      ASSERT_TRUE(file);
      ASSERT_TRUE(WriteSlices(file.get(), data, 3));
      ASSERT_EQ(file->Close(), 1);
      std::string body;
      long status = AnonymousGet(s_pServer->Endpoint() + "/" + kBucket + "/" + key, &body);
      EXPECT_EQ(status, bPublic ? 200 : 403) << key;
      if (bPublic) {
        EXPECT_TRUE(body == data);
      }
    }
  }
}

TEST_F(WebFileTest, SeekBackIntoTheFirstPartRewritesItButNotASentPart) {
  std::string data = RandomBytes(3 * kPart + 99, 11);
  WebFilePtr file = Open(Url("seek.bin"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(WriteSlices(file.get(), data, 5));
  // The second part has gone to the store: refused, nothing moves or changes.
  EXPECT_LT(file->Seek(kPart + 5, 0), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SEEK));
  EXPECT_EQ(file->Seek(0, 1), static_cast<__int64>(data.size()));
  EXPECT_LT(file->Seek(-1, 0), 0);
  // The first part is still here: a header rewrite before close lands.
  ASSERT_EQ(file->Seek(4, 0), 4);
  ASSERT_EQ(file->Write("HEADER", 6), 6);
  data.replace(4, 6, "HEADER");
  ASSERT_EQ(file->Seek(0, 2), static_cast<__int64>(data.size()));
  ASSERT_EQ(file->Write("tail", 4), 4);
  data += "tail";
  ASSERT_EQ(file->Close(), 1);
  EXPECT_TRUE(ReadBack(Url("seek.bin")) == data);
}

TEST_F(WebFileTest, RefusedOpensLeaveNothingOnTheStore) {
  TempDir dir;
  std::string credentials = dir.file("credentials");
  struct Case {
    const char* name;
    const char* secret;      // AWS_SECRET_ACCESS_KEY; null: unset
    const char* fileSecret;  // secret in the credentials file's [default]; null: no file
    std::string path;
    DWORD error;
  } cases[] = {
      {"wrong secret", "not-the-secret", nullptr, Url("denied.bin"), ERROR_ACCESS_DENIED},
      {"no credentials", nullptr, nullptr, Url("denied.bin"), ERROR_NOT_AUTHENTICATED},
      {"missing bucket", S3TestServer::SecretKey(), nullptr, "oss://no-such-bucket/x.bin", ERROR_PATH_NOT_FOUND},
      {"credentials file", nullptr, S3TestServer::SecretKey(), Url("from-file.bin"), 0},
      {"bad url", S3TestServer::SecretKey(), nullptr, "oss://", ERROR_INVALID_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.secret)
      setenv("AWS_SECRET_ACCESS_KEY", c.secret, 1);
    else
      unsetenv("AWS_SECRET_ACCESS_KEY");
    if (c.fileSecret)
      WriteWholeFile(credentials, std::string("[other]\naws_access_key_id = x\n[default]\naws_access_key_id = ") +
                                      S3TestServer::AccessKey() + "\naws_secret_access_key=" + c.fileSecret + "\n");
    setenv("AWS_SHARED_CREDENTIALS_FILE", c.fileSecret ? credentials.c_str() : "/nonexistent", 1);
    WebFilePtr file = Open(c.path);
    if (c.error == 0) {
      ASSERT_TRUE(file);
      EXPECT_EQ(file->Write("x", 1), 1);
      EXPECT_EQ(file->Close(), 1);
    } else {
      EXPECT_FALSE(file);
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  s_pServer->UseInThisProcess();
  EXPECT_EQ(s_pServer->OpenUploads(), 0);
  EXPECT_EQ(ReadBack(Url("denied.bin")), "<absent>");
  EXPECT_EQ(ReadBack(Url("from-file.bin")), "x");
}

// Every fault ends in the right object after retries, or in a failed close
// with the upload aborted and no object: never in a wrong object.
TEST_F(WebFileTest, StoreFaultsEndInTheRightObjectOrAFailedClose) {
  struct Case {
    const char* kind;
    const char* method;
    const char* match;
    int skip;
    int count;
    size_t size;
    bool stored;
  } cases[] = {
      {"500", "PUT", "partNumber=", 1, 2, 3 * kPart + 7, true},
      {"503", "PUT", "partNumber=", 0, 1, 3 * kPart + 7, true},
      {"drop", "PUT", "partNumber=", 2, 1, 3 * kPart + 7, true},
      {"stall", "POST", "uploadId=", 0, 1, 2 * kPart, true},
      {"drop", "PUT", "", 0, 1, 1000, true},
      {"500", "POST", "uploads=", 0, 2, 2 * kPart, true},
      {"500", "PUT", "partNumber=", 0, 50, 3 * kPart + 7, false},
      {"403", "PUT", "partNumber=", 1, 1, 3 * kPart + 7, false},
      {"503", "POST", "uploadId=", 0, 50, 2 * kPart, false},
      {"403", "PUT", "", 0, 1, 1000, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string key = "fault" + std::to_string(++n) + ".bin";
    SCOPED_TRACE(key + " " + c.kind + " " + c.method + " " + c.match);
    s_pServer->Reset();
    std::string data = RandomBytes(c.size, n);
    WebFilePtr file = Open(Url(key));
    ASSERT_TRUE(file);
    s_pServer->Fault(c.kind, c.method, c.match, c.skip, c.count, 3);
    bool written = WriteSlices(file.get(), data, n);
    int closed = file->Close();
    EXPECT_EQ(written && closed == 1, c.stored);
    EXPECT_EQ(s_pServer->OpenUploads(), 0);
    EXPECT_TRUE(ReadBack(Url(key)) == (c.stored ? data : std::string("<absent>")));
  }
}

TEST_F(WebFileTest, DestroyWithoutCloseAbortsTheUpload) {
  WebFilePtr file = Open(Url("unclosed.bin"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(WriteSlices(file.get(), RandomBytes(3 * kPart, 2), 2));
  EXPECT_EQ(s_pServer->OpenUploads(), 1);
  file.reset();
  EXPECT_EQ(s_pServer->OpenUploads(), 0);
  EXPECT_EQ(ReadBack(Url("unclosed.bin")), "<absent>");
}

TEST_F(WebFileTest, ReadsUseLargeRangesAndFollowSeeks) {
  std::string data = RandomBytes(3 * 1024 * 1024 + 5, 9);
  {
    WebFilePtr file = Open(Url("read.bin"));
    ASSERT_TRUE(file && WriteSlices(file.get(), data, 1) && file->Close() == 1);
  }
  setenv("QLTFS_WEB_READ_AHEAD", "1048576", 1);
  s_pServer->Reset();
  WebFilePtr file = Open(Url("read.bin"), {L"ReadOnly"});
  unsetenv("QLTFS_WEB_READ_AHEAD");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->GetSize(), static_cast<__int64>(data.size()));
  s_pServer->Fault("500", "GET", "", 1, 1);  // one range fails once and is fetched again
  std::string got;
  char buf[4096];
  int n;
  while ((n = file->Read(buf, sizeof buf)) > 0) got.append(buf, n);
  EXPECT_TRUE(got == data);
  EXPECT_EQ(CountRequests("GET", ""), 5);  // four 1 MiB ranges and the retry, not one per 4 KiB read
  EXPECT_EQ(file->Seek(1234567, 0), 1234567);
  ASSERT_EQ(file->Read(buf, 100), 100);
  EXPECT_EQ(std::string(buf, 100), data.substr(1234567, 100));
  EXPECT_EQ(file->Seek(-10, 2), static_cast<__int64>(data.size() - 10));
  EXPECT_EQ(file->Read(buf, 100), 10);
  EXPECT_LE(file->Read(buf, 100), 0);
  EXPECT_EQ(file->Write("x", 1), 0);
  EXPECT_EQ(file->Close(), 1);
}

TEST_F(WebFileTest, ExistenceOnEveryScheme) {
  TempDir root;
  WriteWholeFile(root.file("here.txt"), "hello");
  HttpTestServer http(root.path());
  FtpTestServer ftp(root.path());
  {
    WebFilePtr file = Open(Url("exists.bin"));
    ASSERT_TRUE(file && file->Write("x", 1) == 1 && file->Close() == 1);
  }
  std::string refused = "127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  struct Case {
    std::string path;
    int exists;
  } cases[] = {
      {Url("exists.bin"), 1},         {Url("absent.bin"), 0},      {"oss://no-such-bucket/x", 0},
      {http.Url("here.txt"), 1},      {http.Url("absent.txt"), 0}, {http.Url("redirect/here.txt"), 1},
      {ftp.Url("here.txt"), 1},       {ftp.Url("absent.txt"), 0},  {"http://" + refused + "/x", 0},
      {"ftp://" + refused + "/x", 0}, {"gopher://host/x", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Exists(c.path), c.exists) << c.path;
  setenv("AWS_ENDPOINT_URL", ("http://" + refused).c_str(), 1);
  EXPECT_EQ(Exists(Url("exists.bin")), 0);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONNECTION_REFUSED));
  s_pServer->UseInThisProcess();
}

TEST_F(WebFileTest, FtpFilesAreWrittenWithSeeksAndLoginFailuresRefuseTheOpen) {
  TempDir root;
  FtpTestServer ftp(root.path());
  std::string data = RandomBytes(3 * 1024 * 1024, 4);
  WebFilePtr file = Open(ftp.Url("dir/sub/out.bin"));
  ASSERT_TRUE(file);
  ASSERT_TRUE(WriteSlices(file.get(), data, 8));
  ASSERT_EQ(file->Seek(0, 0), 0);
  ASSERT_EQ(file->Write("HEAD", 4), 4);
  data.replace(0, 4, "HEAD");
  ASSERT_EQ(file->Close(), 1);
  EXPECT_TRUE(ReadWholeFile(root.file("dir/sub/out.bin")) == data);

  std::string wrong = "ftp://qlt:wrong@127.0.0.1:" + std::to_string(ftp.port()) + "/x.bin";
  EXPECT_FALSE(Open(wrong));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

}  // namespace
