// Chat uploads, downloads and transcription through the served route tree,
// over real sockets, with the test database and the vendor fixture.
#include <sys/mount.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ranges>
#include <thread>

#include "api/chatroutes/chat.h"
#include "api/serve/serve.h"
#include "app/app_test_util.h"
#include "app/attachments.h"
#include "app/dashboards.h"
#include "app/vendors.h"
#include "provider/outbound/client.h"
#include "testing/result.h"
#include "testing/sockets.h"
#include "tools/machine/machines.h"
#include "vendor_fixture.h"

namespace kuv::api {

using kuv::testing::Dial;
using kuv::testing::ReadAll;
using kuv::testing::Send;
namespace {

// Form and the default content type of Call share this boundary. File data that held it after a
// line break and two dashes would end the part early.
constexpr std::string_view kBoundary = "xXb0undXx";

// Builds a two-part body, a plain "note" field ahead of the file, so the server has to look past
// the first part. Passing another `field` gives a well-formed form with no file part. The data is
// a view with its own length, so NUL bytes go out whole, and the file name goes in unescaped,
// backslashes included.
std::string Form(std::string_view file_name, std::string_view data, std::string_view field = "file") {
  return fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfor the chat\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"{1}\"; filename=\"{2}\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n{3}\r\n--{0}--\r\n",
      kBoundary, field, file_name, data);
}

// A parsed reply. The status stays 0 when no complete header block came back, so a dropped
// connection shows as a wrong status and not as a crash. Json() throws if the body is not JSON.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  base::Json Json() const { return base::Json::parse(body); }
  // Finds a header by its exact spelling, case included. The search starts at the line break
  // before the name, so a name cannot match inside another header; the 4 skips that break, the
  // colon and the space. A missing header reads as "".
  std::string Header(std::string_view name) const {
    auto at = head.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

class FilesTest : public app::testutil::AppTest {
 protected:
  // The order matters: the router is built on the app, the listener must be open before the
  // serving thread starts, and SignIn goes through the socket, so it comes last.
  void SetUp() override {
    AppTest::SetUp();
    // When the base set-up has already ended the test, the server stays null and the thread is
    // never started, which is why TearDown checks both.
    if (SetUpEnded()) return;
    ASSERT_NO_FATAL_FAILURE(Build());
    ws = MakeWorkspace("main");
    ada = MakeUser("ada@example.com", "pw-ada", {ws.ID});
    bob = MakeUser("bob@example.com", "pw-bob", {ws.ID});
    router = serve::NewRouter(*a);
    server = std::make_unique<HTTPServer>(*router, logging::Logger());
    // Port 0 lets the kernel pick a free port, so test runs side by side do not clash.
    auto l = ListenTCP("127.0.0.1:0");
    ASSERT_OK(l);
    // Read before the listener is moved into the thread, after which `l` no longer holds it.
    port = l->Port();
    serving = std::thread([this, l = std::move(*l)]() mutable { (void)server->Serve(std::move(l)); });
    ada_token = SignIn("ada@example.com", "pw-ada");
    bob_token = SignIn("bob@example.com", "pw-bob");
  }
  // Shutdown lets Serve return, the join waits for that, and only then may the server go, since
  // the thread still uses it. Destroying a thread that is still joinable would end the process.
  // The app goes last because the routes work on it.
  void TearDown() override {
    if (server) (void)server->Shutdown(std::chrono::seconds(1));
    if (serving.joinable()) serving.join();
    server.reset();
    AppTest::TearDown();
  }

  // One request on its own connection; the body is written as it is.
  Answer Call(std::string_view method, std::string_view path, std::string_view token, std::string_view body = "",
              std::string content_type = fmt::format("multipart/form-data; boundary={}", kBoundary),
              std::string extra = "") {
    int fd = Dial(port);
    // "Connection: close" makes the server end the connection after its reply, and that end is
    // what ReadAll waits for.
    std::string head = fmt::format("{} {} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", method, path);
    if (!token.empty()) head += fmt::format("Authorization: Bearer {}\r\n", token);
    if (method == "POST") head += fmt::format("Content-Type: {}\r\n", content_type);
    // `extra` takes the place of Content-Length, so a test can announce a length that its body
    // does not have.
    head += extra.empty() ? fmt::format("Content-Length: {}\r\n", body.size()) : extra;
    Send(fd, head + "\r\n");
    Send(fd, body);
    std::string got = ReadAll(fd);
    ::close(fd);
    Answer out;
    auto split = got.find("\r\n\r\n");
    // The shortest status line that can be read is "HTTP/1.1 200", 12 characters, with the code at
    // offset 9.
    if (got.size() < 12 || split == std::string::npos) return out;
    out.status = std::stoi(got.substr(9, 3));
    // Keeps the line break that ends the last header, because Header() looks for one to find where
    // a value stops.
    out.head = got.substr(0, split + 2);
    out.body = got.substr(split + 4);
    return out;
  }
  Answer Upload(std::string_view token, std::string_view file_name, std::string_view data) {
    return Call("POST", "/v1/chat/uploads", token, Form(file_name, data));
  }

  // Uses EXPECT because ASSERT needs a function that returns nothing. A failed sign-in gives "",
  // and Call then sends no Authorization header at all, so later requests of that test go out
  // unsigned.
  std::string SignIn(const std::string& email, const std::string& password) {
    auto r = Call("POST", "/v1/auth/login", "", base::Json{{"email", email}, {"password", password}}.dump(),
                  "application/json");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.status == 200 ? r.Json().value("access_token", "") : "";
  }

  // An OpenAI-compatible vendor at the fixture and one model of it.
  int64_t FixtureModel(const std::string& vendor_key, const std::string& model_key, const std::string& type) {
    model::AIVendor v;
    v.WorkspaceID = ws.ID;
    v.VendorKey = vendor_key;
    v.Name = "Fixture " + model_key;
    v.Status = "active";
    v.BaseURL = vendors.BaseURL() + (vendor_key == "anthropic" ? "" : "/v1");
    auto sealed = a->AI->SealCredentials("sk-test");
    EXPECT_OK(sealed);
    v.Credentials = *sealed;
    EXPECT_OK(st->Vendors().Create(ctx, v, {}));
    model::AIModel m;
    m.WorkspaceID = ws.ID;
    // The vendor has to be created first: Create fills in its ID, and the model row points to it.
    m.VendorID = v.ID;
    m.ModelKey = model_key;
    m.Type = type;
    m.Status = "active";
    EXPECT_OK(st->AIModels().Create(ctx, m, {}));
    return m.ID;
  }
  // Creates the agent whose key is "default", which carries the file rules and the audio model.
  // Tests call it part way through to compare behaviour without and with the settings. The ASSERT
  // here leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  void Gateway(std::vector<model::FileRule> rules, std::optional<int64_t> audio = std::nullopt) {
    model::Agent g;
    g.WorkspaceID = ws.ID;
    g.Key = "default";
    g.Name = "Gateway";
    g.Status = "active";
    g.FileRules = std::move(rules);
    g.AudioModelID = audio;
    ASSERT_OK(st->Agents().Create(ctx, g, {}));
  }
  // Lists what the file store holds for the workspace, not the database rows. The names are the
  // public ids of the uploads. A failed listing returns an empty list but still fails the test
  // through EXPECT_OK.
  std::vector<std::string> Stored() {
    std::vector<std::string> names;
    auto kept = a->Files.List(ws.ID);
    EXPECT_OK(kept);
    if (kept) {
      for (const auto& k : *kept) names.push_back(k.Name);
    }
    return names;
  }

  model::Workspace ws;
  model::User ada, bob;
  std::string ada_token, bob_token;
  std::unique_ptr<Router> router;
  std::unique_ptr<HTTPServer> server;
  std::thread serving;
  int port = 0;
  // Each test has a fixture object of its own, so Requests() holds the calls of that test alone.
  vendorfixture::Server vendors;
};

// Runs first without an agent, when text is kept and a picture is refused, and then with a rule,
// when the same kind of picture is kept.
TEST_F(FilesTest, UploadsAreKeptOnlyWhenSomethingCanReadThem) {
  auto kept = Upload(ada_token, "C:\\Users\\ada\\notes.TXT", "hello there");
  ASSERT_EQ(kept.status, 201) << kept.body;
  auto j = kept.Json();
  // Compares the whole answer, so an added field would fail too. The folder part of the name is
  // gone and the name keeps its capitals, while the type is lower-cased. The id differs from run
  // to run, so it is taken from the answer itself.
  EXPECT_EQ(j.dump(),
            base::Json({{"id", j["id"]}, {"file_name", "notes.TXT"}, {"file_type", "txt"}, {"size_bytes", 11}}).dump());
  auto row = st->Attachments().ByPublicID(ctx, ws.ID, ada.ID, j["id"].get<std::string>());
  ASSERT_OK(row);
  EXPECT_EQ(row->Extraction, "hello there");
  // Text is extracted during the upload, with no model involved.
  EXPECT_TRUE(row->ExtractedAt.has_value());

  // An empty content_type stands for Call's multipart default. The CSV is built with an explicit
  // length of 5, or the string would stop at its NUL and pass as text. The form cut to 150 bytes
  // ends just after the file part's Content-Disposition line: 74 bytes for the note part, 13 for
  // the boundary line and 63 for that header.
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string error, description;
  } cases[] = {
      {"upper-case JPEG without a rule", Form("PHOTO.JPEG", "\xff\xd8"), "", "unsupported_file",
       "a jpg file cannot be read here, so it was not kept"},
      {"no extension", Form("README", "x"), "", "invalid_request", "that file has no type this can recognise"},
      {"a hyphen in the extension", Form("a.tar-gz", "x"), "", "invalid_request",
       "that file has no type this can recognise"},
      {"text that is not text", Form("data.csv", std::string("a,b\0c", 5)), "", "unreadable_file",
       "data.csv could not be read, so it was not kept: it does not hold text."},
      {"no file part", Form("a.txt", "x", "other"), "", "invalid_request", "no file was sent"},
      {"JSON", "{}", "application/json", "invalid_request", "that was not a file upload"},
      {"a form cut short", Form("a.txt", "x").substr(0, 150), "", "invalid_request", "that was not a file upload"},
  };
  for (const auto& c : cases) {
    auto r = c.content_type.empty() ? Call("POST", "/v1/chat/uploads", ada_token, c.body)
                                    : Call("POST", "/v1/chat/uploads", ada_token, c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << c.name;
    // Compared byte for byte, with the line break that ends the JSON body.
    EXPECT_EQ(r.body, base::Json({{"error", c.error}, {"error_description", c.description}}).dump() + "\n") << c.name;
  }
  EXPECT_EQ(Stored(), std::vector<std::string>{j["id"].get<std::string>()}) << "refusals leave nothing behind";

  // This rule has an empty type list, and it covers the jpg that was refused above.
  ASSERT_NO_FATAL_FAILURE(Gateway({model::FileRule{{}, FixtureModel("openai-compatible", "gpt-text", "chat")}}));
  auto photo = Upload(ada_token, "PHOTO.JPEG", "\xff\xd8\xff");
  ASSERT_EQ(photo.status, 201) << photo.body;
  EXPECT_EQ(photo.Json()["file_type"], "jpg");
  auto pic = st->Attachments().ByPublicID(ctx, ws.ID, ada.ID, photo.Json()["id"].get<std::string>());
  ASSERT_OK(pic);
  EXPECT_FALSE(pic->ExtractedAt.has_value()) << "pictures are read when a message uses them";
}

// The form adds 211 bytes around the first file's data. The second request sends 13 bytes of body
// and announces 53477377, so a server that waited for the rest would keep ReadAll waiting too.
TEST_F(FilesTest, SizeLimitsOfTheFileAndOfTheBody) {
  // NOLINTNEXTLINE(bugprone-string-constructor): one byte over the 50 MiB limit
  auto too_big = Upload(ada_token, "big.txt", std::string(52428801, 'a'));
  EXPECT_EQ(too_big.status, 400);
  EXPECT_EQ(too_big.Json()["error"], "file_too_large") << too_big.body;
  EXPECT_TRUE(logs.Has("upload rejected"));

  // Refused on its announced length before any of it is read.
  auto too_long = Call("POST", "/v1/chat/uploads", ada_token, "--xXb0undXx\r\n", "", "Content-Length: 53477377\r\n");
  EXPECT_EQ(too_long.status, 400);
  EXPECT_EQ(too_long.Json()["error_description"], "that was not a file upload");
  EXPECT_TRUE(Stored().empty());
}

// The upload folder on a disk of its own, 256 KiB small, for as long as the
// test runs; this process is root where tests run.
struct SmallDisk {
  std::string path;
  bool mounted = false;
  // The folder must exist before it can be mounted on. What it held before is hidden, not deleted,
  // until the unmount. A failed mount leaves `mounted` false and errno set, which the test
  // reports.
  explicit SmallDisk(std::string at) : path(std::move(at)) {
    std::filesystem::create_directories(path);
    mounted = ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=256k,mode=0700") == 0;
  }
  // A copy would unmount the same folder a second time.
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    // MNT_DETACH takes the folder out of the tree at once, even with files still open. The disk
    // goes at the end of the test body, while the server is still running, and a plain unmount
    // would fail if it were busy.
    if (mounted) ::umount2(path.c_str(), MNT_DETACH);
  }
};

// A full disk is no fault of the file: the answer says there is no space,
// whether the file itself or the text read from it found no room, and
// nothing is kept.
TEST_F(FilesTest, AFullDiskSaysThereIsNoSpaceLeft) {
  SmallDisk disk(a->Files.Root());
  if (!disk.mounted) {
    // Under CI a missing mount is a failure, so that this test cannot drop out of the run
    // unnoticed.
    if (std::getenv("CI") != nullptr) FAIL() << "cannot mount a small disk: " << std::strerror(errno);
    GTEST_SKIP() << "cannot mount a small disk here (root is needed): " << std::strerror(errno);
  }
  struct Case {
    std::string name;
    size_t bytes;
  };
  // 512 KiB can never fit on 256 KiB. The 200 KiB file does fit and leaves at most 56 KiB, but its
  // 204800 characters are over the 100000 kept in the row, so the whole text needs a second copy
  // on disk, and that one fails.
  const Case cases[] = {
      {"the file finds no room", 512 * 1024},
      {"the file fits and its text finds none", 200 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto full = Upload(ada_token, "notes.txt", std::string(c.bytes, 'n'));
    EXPECT_EQ(full.status, 507) << full.body;
    EXPECT_EQ(full.Json()["error"], "insufficient_storage");
    EXPECT_EQ(full.Json()["error_description"],
              "the server has no space left to keep this file; try again later or tell an administrator");
    // A leftover from the first case would also spoil the second, which needs room for its file.
    EXPECT_TRUE(Stored().empty());
  }
  EXPECT_TRUE(logs.Has("upload not kept: no space left"));
  // Shows that the failed uploads gave their space back and that the store still works afterwards.
  auto fits = Upload(ada_token, "small.txt", "a few words");
  EXPECT_EQ(fits.status, 201) << fits.body;
}

TEST_F(FilesTest, DownloadsAreTheOwnersAndNeverServedAsPages) {
  const std::string page = "<html><script>alert(1)</script></html>";
  auto up = Upload(ada_token, "page.txt", page);
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string path = "/v1/chat/uploads/" + up.Json()["id"].get<std::string>();

  auto got = Call("GET", path, ada_token);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, page);
  // The content is HTML under a .txt name. These three headers together make a browser save it: a
  // neutral type, no guessing of the real type, and no display in the page.
  EXPECT_EQ(got.Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(got.Header("Content-Disposition"), "attachment");

  // Bob belongs to the same workspace, so membership is not enough. He gets 404 and not 403, which
  // does not tell him that the file exists.
  auto theirs = Call("GET", path, bob_token);
  EXPECT_EQ(theirs.status, 404);
  EXPECT_EQ(theirs.Json()["error_description"], "resource not found");

  // Removes the stored file but not its row, so the owner gets a message of its own instead of
  // "resource not found".
  ASSERT_OK(a->Files.Remove(ws.ID, up.Json()["id"].get<std::string>()));
  auto gone = Call("GET", path, ada_token);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.Json()["error_description"], "that file is no longer here");
}

TEST_F(FilesTest, RecordingsTurnIntoWords) {
  // Without an audio model the answer is about the set-up, even though the body is empty as well.
  auto unset = Call("POST", "/v1/chat/transcribe", ada_token, "");
  EXPECT_EQ(unset.status, 400);
  EXPECT_EQ(unset.Json()["error"], "audio_not_configured");

  ASSERT_NO_FATAL_FAILURE(Gateway({}, FixtureModel("openai-compatible", "whisper-1", "stt")));
  auto words = Call("POST", "/v1/chat/transcribe", ada_token, Form("C:\\rec\\voice.webm", "RIFF...."));
  EXPECT_EQ(words.status, 200) << words.body;
  EXPECT_EQ(words.body, "{\"text\":\"hello there\"}\n");
  bool named = false;
  // The request is matched by the end of its path, since the vendor's base address puts "/v1" in
  // front.
  for (const auto& ex : vendors.Requests()) {
    if (ex.Target.ends_with("/audio/transcriptions"))
      named = ex.Body.find("filename=\"voice.webm\"") != std::string::npos;
  }
  EXPECT_TRUE(named) << "the display name goes to the vendor";

  // The first three cases are faults of the request and answer 400. The last has a sound form, and
  // it is the transcription that yields nothing, hence 502.
  struct Case {
    std::string name, body, error, description;
    int status;
  } cases[] = {
      {"empty", Form("a.webm", ""), "invalid_request", "the recording was empty", 400},
      // NOLINTNEXTLINE(bugprone-string-constructor): one byte over the 50 MiB limit
      {"too long", Form("a.webm", std::string(52428801, 'a')), "file_too_large", "that recording is too long", 400},
      {"no file", Form("a.webm", "x", "other"), "invalid_request", "no recording was sent", 400},
      {"silence", Form("a.webm", "SILENCE"), "transcription_failed", "that recording could not be turned into words",
       502},
  };
  for (const auto& c : cases) {
    auto r = Call("POST", "/v1/chat/transcribe", ada_token, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, base::Json({{"error", c.error}, {"error_description", c.description}}).dump() + "\n") << c.name;
  }
}

// The model has the type "stt", so it counts as configured. What fails is the client for its
// vendor, and the error differs from "audio_not_configured".
TEST_F(FilesTest, AnAudioModelWhoseClientCannotTranscribe) {
  ASSERT_NO_FATAL_FAILURE(Gateway({}, FixtureModel("anthropic", "claude-text", "stt")));
  auto r = Call("POST", "/v1/chat/transcribe", ada_token, Form("a.webm", "x"));
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.Json()["error"], "audio_not_supported");
}

TEST_F(FilesTest, AttachmentsAreReadForTheModelOnceAndOnlyTheOwners) {
  ASSERT_NO_FATAL_FAILURE(Gateway({model::FileRule{{"png"}, FixtureModel("openai-compatible", "gpt-text", "chat")}}));
  // A refused upload has no "id" and gives "", which the gif check at the end relies on.
  auto id = [](const Answer& r) { return r.Json().value("id", ""); };
  const std::string notes = id(Upload(ada_token, "notes.md", "# Plan\nship it"));
  const std::string shot = id(Upload(ada_token, "shot.png", "\x89PNG...."));
  const std::string bobs = id(Upload(bob_token, "bob.md", "secret"));
  ASSERT_FALSE(notes.empty() || shot.empty() || bobs.empty());

  // Of the three ids only the picture is left: the notes were extracted on upload, and Bob's file
  // is not Ada's.
  auto [pictures, pdfs] = a->Reading->Unread(ctx, ws.ID, ada.ID, {notes, shot, bobs});
  EXPECT_EQ(pictures, std::vector<std::string>{shot});
  EXPECT_TRUE(pdfs.empty());

  EXPECT_EQ(a->Reading->Text(ctx, ws.ID, ada.ID, {notes}),
            "\n\nThe person attached a file with their message. Here is what it contains:\n\n--- notes.md (file id " +
                notes + ") ---\n# Plan\nship it");
  EXPECT_EQ(a->Reading->Text(ctx, ws.ID, ada.ID, {bobs}), "") << "another person's file reads as missing";

  // The first call that needs the picture's content, so it is the one that asks the model and
  // stores the answer in the row. Three ids go in, but the text speaks of 2 files, as Bob's is
  // left out of the count too.
  std::string text = a->Reading->Text(ctx, ws.ID, ada.ID, {notes, shot, bobs});
  EXPECT_NE(text.find("2 files with their message"), std::string::npos) << text;
  EXPECT_NE(text.find("--- shot.png (file id " + shot + "), as read for you ---\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
  auto reads = [&] {
    std::vector<vendorfixture::Exchange> out;
    for (auto& ex : vendors.Requests()) {
      if (ex.Target.ends_with("/chat/completions")) out.push_back(ex);
    }
    return out;
  };
  // The earlier Text calls asked the model nothing, so this one request belongs to the picture.
  ASSERT_EQ(reads().size(), 1u);
  auto sent = base::Json::parse(reads()[0].Body);
  EXPECT_EQ(sent["max_tokens"], 4000) << sent.dump();
  EXPECT_NE(sent.dump().find("Describe the contents of this file completely"), std::string::npos);
  EXPECT_NE(sent.dump().find("data:image/png;base64,"), std::string::npos);
  auto row = st->Attachments().ByPublicID(ctx, ws.ID, ada.ID, shot);
  ASSERT_OK(row);
  EXPECT_TRUE(row->ExtractedAt.has_value());
  EXPECT_NE(text.find(row->Extraction), std::string::npos);

  EXPECT_EQ(a->Reading->Text(ctx, ws.ID, ada.ID, {shot}).find(row->Extraction) != std::string::npos, true);
  EXPECT_EQ(reads().size(), 1u) << "a file read once is not read again";
  EXPECT_TRUE(a->Reading->Unread(ctx, ws.ID, ada.ID, {shot}).first.empty());

  const std::string gif = id(Upload(ada_token, "anim.gif", "GIF89a"));
  EXPECT_EQ(gif, "") << "no rule covers gif";
}

TEST_F(FilesTest, PicturesReadForTheComputerTools) {
  tools::machine::Reader& reader = *a->Pictures;
  // Readable answers with a refusal in words, and "" means yes. With no agent there are no rules
  // to look up, so both Readable and Read fail here.
  EXPECT_EQ(reader.Readable(ctx, ws.ID, "png"), "the rules for reading pictures and PDFs could not be read");
  auto no_rules = reader.Read(ctx, ws.ID, "", {"a.png", "png", "\x89PNG"});
  ASSERT_FALSE(no_rules);
  EXPECT_TRUE(no_rules.error().Message().starts_with("read the rules for reading pictures: "))
      << no_rules.error().Message();

  ASSERT_NO_FATAL_FAILURE(
      Gateway({model::FileRule{{"png", "pdf"}, FixtureModel("openai-compatible", "gpt-text", "chat")}}));
  // Two checks show in these texts: first whether the type is a picture or a PDF at all, then
  // whether a rule names it. Types are compared as written, so "PNG" fails the first check and
  // callers must pass lower case.
  struct Case {
    std::string type, refusal;
  } cases[] = {
      {"png", ""},
      {"pdf", ""},
      {"gif", "no model is set up to read .gif files: the Gateway's file rules name none for them"},
      {"docx", "a .docx file is not a picture or a PDF"},
      {"PNG", "a .PNG file is not a picture or a PDF"},
  };
  for (const auto& c : cases) EXPECT_EQ(reader.Readable(ctx, ws.ID, c.type), c.refusal) << c.type;

  // Walks the requests from the newest back, so after each Read it gives that call's body. It
  // gives a null value if no chat request was made.
  auto sent = [&] {
    for (auto& ex : std::views::reverse(vendors.Requests())) {
      if (ex.Target.ends_with("/chat/completions")) return base::Json::parse(ex.Body);
    }
    return base::Json();
  };
  auto described = reader.Read(ctx, ws.ID, "", {"shot.png", "png", "\x89PNG"});
  ASSERT_OK(described);
  EXPECT_FALSE(described->empty());
  EXPECT_EQ(*described, base::TrimSpace(*described));
  EXPECT_NE(sent().dump().find("Describe the contents of this file completely"), std::string::npos);
  ASSERT_OK(reader.Read(ctx, ws.ID, "Count the apples.", {"shot.png", "png", "\x89PNG"}));
  EXPECT_NE(sent().dump().find("Count the apples."), std::string::npos);
  EXPECT_EQ(sent().dump().find("Describe the contents"), std::string::npos) << "instructions replace the prompt";
  auto uncovered = reader.Read(ctx, ws.ID, "", {"anim.gif", "gif", "GIF89a"});
  ASSERT_FALSE(uncovered);
  EXPECT_EQ(uncovered.error().Message(), "no rule covers a gif file");

  const std::string shot = Upload(ada_token, "shot.png", "\x89PNG....").Json().value("id", "");
  const std::string bobs = Upload(bob_token, "bob.png", "\x89PNG").Json().value("id", "");
  ASSERT_FALSE(shot.empty() || bobs.empty());
  // The last argument asks for the head only: with true the name and type come back and the data
  // stays empty.
  auto whole = reader.Upload(ctx, ws.ID, ada.ID, shot, false);
  ASSERT_OK(whole);
  EXPECT_EQ(whole->Refusal, "");
  EXPECT_EQ(whole->File.Name, "shot.png");
  EXPECT_EQ(whole->File.Type, "png");
  EXPECT_EQ(whole->File.Data, "\x89PNG....");
  auto head = reader.Upload(ctx, ws.ID, ada.ID, shot, true);
  ASSERT_OK(head);
  EXPECT_EQ(head->File.Name, "shot.png");
  EXPECT_EQ(head->File.Data, "") << "the head only";
  // A refusal is a successful result with Refusal filled in, not an error, so callers have to
  // check both.
  auto theirs = reader.Upload(ctx, ws.ID, ada.ID, bobs, false);
  ASSERT_OK(theirs);
  EXPECT_EQ(theirs->Refusal, "no file " + bobs + " was uploaded by the person");
  EXPECT_EQ(theirs->File.Data, "");
  // Even a head-only call notices that the file is gone, though its row still gives the name.
  ASSERT_OK(a->Files.Remove(ws.ID, shot));
  auto gone = reader.Upload(ctx, ws.ID, ada.ID, shot, true);
  ASSERT_OK(gone);
  EXPECT_EQ(gone->Refusal, "shot.png is no longer kept");
}

// One character over the limit of 100000. The row holds the first 100000 and the hint, while the
// store keeps the whole text for later reading. Offsets count from 0, so "from 100000" starts at
// the first character not shown. At exactly 100000 the row has everything and ReadText finds no
// second copy.
TEST_F(FilesTest, ALongTextIsReadInPartWithAHint) {
  std::string whole(100001, 'x');
  auto up = Upload(ada_token, "long.txt", whole);
  ASSERT_EQ(up.status, 201) << up.body;
  const std::string id = up.Json()["id"];
  auto row = st->Attachments().ByPublicID(ctx, ws.ID, ada.ID, id);
  ASSERT_OK(row);
  EXPECT_TRUE(row->Extraction.ends_with(
      fmt::format("\n\n[showing the first 100000 of 100001 characters of this file. look_back with file \"{}\" and "
                  "from 100000 reads the rest]",
                  id)))
      << row->Extraction.substr(100000);
  EXPECT_EQ(a->Files.ReadText(ws.ID, id).value_or(""), whole);
  auto exact = Upload(ada_token, "exact.txt", std::string(100000, 'y'));
  EXPECT_EQ(a->Files.ReadText(ws.ID, exact.Json().value("id", "")).has_value(), false)
      << "a whole text is not kept twice";
}

TEST_F(FilesTest, DashboardPeriodsZonesAndKeptFigures) {
  auto plain = Call("GET", "/v1/dashboard?zone=Asia/Kolkata", ada_token);
  ASSERT_EQ(plain.status, 200) << plain.body;
  auto j = plain.Json();
  EXPECT_EQ(j["period"], "7d") << "no saved period";
  // India keeps one offset all year, so the expected "+05:30" does not depend on the day the test
  // runs.
  EXPECT_TRUE(j["since"].get<std::string>().ends_with("T00:00:00+05:30")) << j["since"];
  EXPECT_EQ(j["activity"], base::Json::array());
  EXPECT_TRUE(j.contains("previous"));
  EXPECT_EQ(Call("GET", "/v1/dashboard?zone=Asia/Kolkata", ada_token).Json()["as_of"], j["as_of"])
      << "kept for an hour";
  auto fresh = Call("GET", "/v1/dashboard?zone=Asia/Kolkata&fresh=1", ada_token).Json();
  // The two times may be equal when the calls fall close together, so this only checks that the
  // time does not go back. Comparing them as strings works because both use the same zone.
  EXPECT_GE(fresh["as_of"].get<std::string>(), j["as_of"].get<std::string>());

  // "all" starts at the epoch, so there is no earlier period to compare with.
  auto all = Call("GET", "/v1/dashboard?period=all&zone=UTC", ada_token).Json();
  EXPECT_EQ(all["since"], "1970-01-01T00:00:00+00:00");
  EXPECT_FALSE(all.contains("previous"));

  for (std::string_view bad : {"7D", "week"}) {
    auto r = Call("GET", fmt::format("/v1/dashboard?period={}", bad), ada_token);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Json()["fields"]["period"], "choose 7d, 30d or all");
  }

  // Wednesday 2026-03-11 09:00 in Lisbon: the week starts on the Wednesday
  // before, across the change to summer time later that month.
  const auto* lisbon = date::locate_zone("Europe/Lisbon");
  // Lisbon is on UTC in early March, so 09:00 UTC is also 09:00 there and its midnights are those
  // of UTC.
  const auto now = date::sys_days(date::year(2026) / 3 / 11) + std::chrono::hours(9);
  auto d = a->Usage->For(ctx, ws.ID, "7d", lisbon, false, now);
  ASSERT_OK(d);
  EXPECT_EQ(d->Insights.Since, date::sys_days(date::year(2026) / 3 / 4));
  // The key is made of workspace, period, zone and start, and not of the current time, so a call
  // five minutes later finds the same figures. 1772582400 is 2026-03-04 00:00 UTC in seconds.
  EXPECT_EQ(app::DashboardKey(ws.ID, "7d", lisbon, d->Insights.Since),
            fmt::format("dashboard:{}:7d:Europe/Lisbon:{}", ws.ID, 1772582400));
  auto again = a->Usage->For(ctx, ws.ID, "7d", lisbon, false, now + std::chrono::minutes(5));
  ASSERT_OK(again);
  EXPECT_EQ(again->AsOf, d->AsOf);
  EXPECT_FALSE(a->Usage->For(ctx, ws.ID, "1y", lisbon, false, now));
}

// Turns seeded a minute either side of a zone's midnights: the one before
// the period's first midnight counts for the period before, the others on
// the local day they fell on, and figures counted once are kept.
TEST_F(FilesTest, DashboardDaysFollowTheZonesMidnight) {
  using std::chrono::minutes;
  struct Case {
    std::string zone;
  } cases[] = {
      {"UTC"},
      {"Asia/Kathmandu"},       // UTC+05:45
      {"America/Los_Angeles"},  // moves to summer time on 8 March, inside the week
      {"Pacific/Kiritimati"},   // UTC+14: its days begin the day before in UTC
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.zone);
    const auto* zone = date::locate_zone(c.zone);
    // The instant at which a March 2026 day begins in the zone. For Kathmandu, midnight of the 4th
    // is 18:15 UTC on the 3rd. `earliest` settles a local time that occurs twice, where the
    // conversion would otherwise throw.
    auto midnight = [&](int day) {
      return std::chrono::time_point_cast<base::Time::duration>(
          zone->to_sys(date::local_days(date::year(2026) / 3 / day), date::choose::earliest));
    };
    // A workspace for each zone keeps turns and kept figures apart, and `n` keeps the uids unique.
    const auto place = MakeWorkspace(fmt::format("zone{}", ++n));
    ASSERT_OK(tdb->DB().Exec(ctx,
                             "INSERT INTO agent_sessions (workspace_id, user_id, channel, status, started_at, uid) "
                             "VALUES (?, ?, 'web', 'running', ?, ?)",
                             place.ID, ada.ID, midnight(1), fmt::format("ch_zone{}", n)));
    int turns = 0;
    // Looks up the session by its uid inside the insert, so the session must be there first;
    // without it no row would be added and no error raised.
    auto turn = [&](base::Time at) {
      ASSERT_OK(tdb->DB().Exec(ctx,
                               "INSERT INTO agent_runs (uid, workspace_id, session_id, user_id, status, created_at) "
                               "SELECT ?, ?, id, ?, 'completed', ? FROM agent_sessions WHERE uid = ?",
                               fmt::format("run_zone{}_{}", n, ++turns), place.ID, ada.ID, at,
                               fmt::format("ch_zone{}", n)));
    };
    turn(midnight(4) - minutes(1));   // the period before
    turn(midnight(4) + minutes(1));   // the period's first day
    turn(midnight(10) - minutes(1));  // the last minute of the 9th
    turn(midnight(10) + minutes(1));  // the first of the 10th
    const base::Time now = midnight(11) + std::chrono::hours(9);

    auto d = a->Usage->For(ctx, place.ID, "7d", zone, false, now);
    ASSERT_OK(d);
    EXPECT_EQ(d->Insights.Since, midnight(4));
    EXPECT_EQ(d->Insights.Totals.Turns, 3);
    ASSERT_TRUE(d->Insights.Previous.has_value());
    EXPECT_EQ(d->Insights.Previous->Turns, 1);
    std::vector<std::pair<base::Time, int64_t>> days;
    for (const auto& day : d->Insights.Activity) days.emplace_back(day.Day, day.Turns);
    // Days without turns are left out. Los Angeles shows why the offset must be taken for each
    // day: after the change, 00:01 on the 10th is 07:01 UTC, which the old offset of 8 hours would
    // put at 23:01 on the 9th.
    EXPECT_EQ(days,
              (std::vector<std::pair<base::Time, int64_t>>{{midnight(4), 1}, {midnight(9), 1}, {midnight(10), 1}}));

    // This turn lies before `now`, so a recount would include it. The total of 3 below can only
    // come from the kept figures, and the call that passes true for a fresh count gives 4.
    turn(midnight(11) + minutes(1));
    auto kept = a->Usage->For(ctx, place.ID, "7d", zone, false, now + minutes(50));
    ASSERT_OK(kept);
    EXPECT_EQ(kept->Insights.Totals.Turns, 3) << "counted figures are kept for the hour";
    EXPECT_EQ(kept->AsOf, d->AsOf);
    auto fresh = a->Usage->For(ctx, place.ID, "7d", zone, true, now + minutes(50));
    ASSERT_OK(fresh);
    EXPECT_EQ(fresh->Insights.Totals.Turns, 4);
  }
}

// Both kinds of slash split the path, a slash at the end is ignored, and a name with nothing
// usable left becomes "file". In the long name, 199 one-byte letters come before a two-byte é.
// Byte 200 would be half of that letter, so the cut falls before it, and the extension is lost
// with the rest.
TEST(DisplayName, LastPathPartTrimmedAndCut) {
  const std::string long_name = std::string(199, 'a') + "\xc3\xa9" + ".txt";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"C:\\Users\\ada\\Report.pdf", "Report.pdf"},
      {"dir/sub/", "sub"},
      {"   ", "file"},
      {".", "file"},
      {"/", "file"},
      {"  spaced name.md  ", "spaced name.md"},
      {long_name, std::string(199, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(chatroutes::DisplayName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kuv::api
