// How fast the vendor clients read an answer stream. Each vendor's recorded
// answer is replayed from memory through the client's Stream, as the vendor
// would send it (the Anthropic messages, chat-completions and responses
// event streams), with short deltas (a few words each, as vendors usually
// send) and long ones (4 KiB each, where the cost per byte shows).
//
// Beside each figure the floors measured in the same run over the same
// bytes: a plain memchr scan for line feeds, the event-stream decoder
// alone (no JSON, no events), and the decoder with each event's JSON parsed
// ("parsed", on one thread: what is left is the client's reading of the
// events and their hand-over to the reader). "MB/s" is the client's rate;
// "x_decoder" is that rate over the decoder's.
//
//   ./build/release/bench/provider_stream_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "provider/anthropic.h"
#include "provider/dialect.h"
#include "provider/eventjson.h"
#include "provider/openai_compat.h"
#include "provider/openai_responses.h"
#include "provider/sse/sse.h"

namespace kuv {
namespace {

using Json = nlohmann::ordered_json;

constexpr size_t kAnswerBytes = 1 << 20;  // text of one recorded answer
constexpr size_t kReadSize = 16 << 10;    // what one read of the body hands over, as curl does

// The recorded bytes, handed out in reads of kReadSize.
class MemoryBody final : public provider::outbound::Reader {
 public:
  explicit MemoryBody(std::string_view data) : data_(data) {}
  base::Result<size_t> Read(const base::Context&, char* buf, size_t n) override {
    size_t k = std::min({n, kReadSize, data_.size() - off_});
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t off_ = 0;
};

// Answers every request with the recording.
class Replay final : public provider::outbound::Client {
 public:
  explicit Replay(std::string recording) : recording_(std::move(recording)) {}
  base::Result<provider::outbound::Response> Do(const base::Context&, const provider::outbound::Request&) override {
    provider::outbound::Response r;
    r.Status = 200;
    r.Header = {{"Content-Type", "text/event-stream; charset=utf-8"}};
    r.Body = std::make_unique<MemoryBody>(recording_);
    return r;
  }
  const std::string& Recording() const { return recording_; }

 private:
  std::string recording_;
};

// Answer text cut into deltas of about `size` bytes (whole UTF-8
// characters), with the quotes, line breaks and non-ASCII letters that
// real answers carry.
std::vector<std::string> Deltas(size_t size) {
  static const std::string kProse =
      "The report \"Q3 figures\" shows na\xc3\xafve caf\xc3\xa9 sales up 12% \xe2\x80\x94 see the table below.\n"
      "| region | sales |\n|---|---|\n| north | 1,204 |\n\tThen: `x = y * 2;` and a path C:\\temp\\out. ";
  std::string text;
  while (text.size() < kAnswerBytes) text += kProse;
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    size_t n = std::min(size, text.size() - i);
    while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string Event(std::string_view type, const Json& data) {
  std::string out;
  if (!type.empty()) out += "event: " + std::string(type) + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

std::string AnthropicRecording(size_t delta) {
  std::string s = Event("message_start", Json::parse(R"({"type":"message_start","message":{
      "id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":"assistant","model":"claude-sonnet-4-5",
      "content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":2095,
      "cache_creation_input_tokens":0,"cache_read_input_tokens":1800,"output_tokens":1}}})"));
  s += Event("content_block_start",
             Json::parse(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  s += Event("ping", Json{{"type", "ping"}});
  size_t n = 0;
  for (const auto& d : Deltas(delta)) {
    s += Event("content_block_delta",
               Json{{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", d}}}});
    ++n;
  }
  s += Event("content_block_stop", Json{{"type", "content_block_stop"}, {"index", 0}});
  s += Event("message_delta", Json{{"type", "message_delta"},
                                   {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                   {"usage", {{"output_tokens", n}}}});
  s += Event("message_stop", Json{{"type", "message_stop"}});
  return s;
}

Json ChatChunk(Json delta, Json finish = nullptr) {
  return Json{
      {"id", "chatcmpl-B9MHDbslfkBeAs8l4bebGdFOJ6PeG"},
      {"object", "chat.completion.chunk"},
      {"created", 1741570283},
      {"model", "gpt-4o-2024-08-06"},
      {"system_fingerprint", "fp_eb9dce56a8"},
      {"choices",
       Json::array({Json{
           {"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr}, {"finish_reason", std::move(finish)}}})}};
}

std::string ChatRecording(size_t delta) {
  std::string s = Event("", ChatChunk(Json{{"role", "assistant"}, {"content", ""}, {"refusal", nullptr}}));
  size_t n = 0;
  for (const auto& d : Deltas(delta)) {
    s += Event("", ChatChunk(Json{{"content", d}}));
    ++n;
  }
  s += Event("", ChatChunk(Json::object(), "stop"));
  Json usage = ChatChunk(Json::object());
  usage["choices"] = Json::array();
  usage["usage"] = {{"prompt_tokens", 2095},
                    {"completion_tokens", n},
                    {"total_tokens", 2095 + n},
                    {"prompt_tokens_details", {{"cached_tokens", 1792}, {"audio_tokens", 0}}}};
  s += Event("", usage);
  return s + "data: [DONE]\n\n";
}

std::string ResponsesRecording(size_t delta) {
  int seq = 0;
  auto ev = [&](Json data) {
    data["sequence_number"] = seq++;
    return Event(data["type"].get<std::string>(), data);
  };
  Json response{{"id", "resp_67ccd2bed1ec8190b14f964abc0542670bb6a6b452d3795b"},
                {"object", "response"},
                {"created_at", 1741476542},
                {"status", "in_progress"},
                {"model", "gpt-4.1-2025-04-14"},
                {"output", Json::array()},
                {"usage", nullptr}};
  std::string s = ev(Json{{"type", "response.created"}, {"response", response}});
  s += ev(Json{{"type", "response.in_progress"}, {"response", response}});
  std::string item = "msg_67ccd2bf17f0819081ff3bb2cf6508e60bb6a6b452d3795b";
  s += ev(Json{{"type", "response.output_item.added"},
               {"output_index", 0},
               {"item", {{"id", item}, {"type", "message"}, {"status", "in_progress"}, {"role", "assistant"}}}});
  std::string all;
  for (const auto& d : Deltas(delta)) {
    all += d;
    s += ev(Json{{"type", "response.output_text.delta"},
                 {"item_id", item},
                 {"output_index", 0},
                 {"content_index", 0},
                 {"delta", d},
                 {"logprobs", Json::array()}});
  }
  Json part{{"type", "output_text"}, {"text", all}, {"annotations", Json::array()}};
  Json done_item{{"id", item},
                 {"type", "message"},
                 {"status", "completed"},
                 {"role", "assistant"},
                 {"content", Json::array({part})}};
  // As the vendor does, the closing events repeat the whole text.
  s += ev(Json{{"type", "response.output_text.done"},
               {"item_id", item},
               {"output_index", 0},
               {"content_index", 0},
               {"text", all}});
  s += ev(Json{{"type", "response.content_part.done"},
               {"item_id", item},
               {"output_index", 0},
               {"content_index", 0},
               {"part", part}});
  s += ev(Json{{"type", "response.output_item.done"}, {"output_index", 0}, {"item", done_item}});
  response["status"] = "completed";
  response["output"] = Json::array({done_item});
  response["usage"] = {{"input_tokens", 2095},
                       {"input_tokens_details", {{"cached_tokens", 1792}}},
                       {"output_tokens", 300},
                       {"total_tokens", 2395}};
  s += ev(Json{{"type", "response.completed"}, {"response", response}});
  return s;
}

enum class Vendor { kAnthropic, kChat, kResponses };

std::shared_ptr<provider::Provider> ClientFor(Vendor v, std::shared_ptr<Replay> replay) {
  switch (v) {
    case Vendor::kAnthropic: return provider::NewAnthropic("sk-bench", "http://replay", replay);
    case Vendor::kChat:
      return *provider::NewOpenAICompatible("sk-bench", "http://replay/v1", replay,
                                            *provider::DialectFor("openai-compatible"));
    case Vendor::kResponses:
      return *provider::NewOpenAIResponses("sk-bench", "http://replay/v1", replay, *provider::DialectFor("openai"));
  }
  return nullptr;
}

std::string RecordingFor(Vendor v, size_t delta) {
  switch (v) {
    case Vendor::kAnthropic: return AnthropicRecording(delta);
    case Vendor::kChat: return ChatRecording(delta);
    case Vendor::kResponses: return ResponsesRecording(delta);
  }
  return "";
}

// MB/s of `pass` over `bytes`, the best of passes run for about 0.2 s.
template <typename Pass>
double BestRate(size_t bytes, Pass pass) {
  using Clock = std::chrono::steady_clock;
  double best = 0;
  auto until = Clock::now() + std::chrono::milliseconds(200);
  do {
    auto start = Clock::now();
    pass();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::max(best, static_cast<double>(bytes) / 1e6 / secs);
  } while (Clock::now() < until);
  return best;
}

void StreamRecording(benchmark::State& state, Vendor vendor, size_t delta) {
  auto replay = std::make_shared<Replay>(RecordingFor(vendor, delta));
  const std::string& recording = replay->Recording();
  auto client = ClientFor(vendor, replay);
  const auto ctx = base::Context::Background();
  provider::GenerateRequest req;
  req.Model = "bench-model";
  req.Messages = {provider::Message{.Role = std::string(provider::kRoleUser), .Content = "Write the report."}};

  const double memchr_rate = BestRate(recording.size(), [&] {
    size_t lines = 0;
    for (const char* p = recording.data();
         // NOLINTNEXTLINE(bugprone-not-null-terminated-result): memchr reads a length, not a C string
         (p = static_cast<const char*>(std::memchr(p, '\n', recording.data() + recording.size() - p))) != nullptr;
         ++p) {
      ++lines;
    }
    benchmark::DoNotOptimize(lines);
  });
  const double decoder_rate = BestRate(recording.size(), [&] {
    MemoryBody body(recording);
    provider::sse::Decoder events(body);
    size_t n = 0;
    while (auto ev = events.Next(ctx)) {
      if (!*ev) break;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  });

  // The decoder and each event's JSON parsed, on one thread: the stream's
  // own work without its hand-over to the reader.
  const double parsed_rate = BestRate(recording.size(), [&] {
    MemoryBody body(recording);
    provider::sse::Decoder events(body);
    provider::EventParser parser;
    size_t n = 0;
    while (auto ev = events.Next(ctx)) {
      if (!*ev) break;
      auto j = parser.Object((*ev)->Data);
      if (j) n += provider::ViewAt(*j, "type").size();
    }
    benchmark::DoNotOptimize(n);
  });

  size_t text = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto events = client->Stream(ctx, req);
    if (!events) {
      state.SkipWithError(events.error().Message().c_str());
      return;
    }
    bool done = false;
    text = 0;
    while (auto ev = events->Recv(ctx)) {
      if (ev->Kind == provider::kContentDelta) text += ev->ContentDelta.size();
      if (ev->Kind == provider::kError) {
        state.SkipWithError(ev->Err->Message().c_str());
        return;
      }
      done = done || ev->Kind == provider::kDone;
    }
    if (!done || text < kAnswerBytes) {
      state.SkipWithError("the stream did not deliver the whole answer");
      return;
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double rate = static_cast<double>(recording.size()) * static_cast<double>(state.iterations()) / 1e6 / secs;
  state.counters["MB/s"] = rate;
  state.counters["memchr_MB/s"] = memchr_rate;
  state.counters["decoder_MB/s"] = decoder_rate;
  state.counters["parsed_MB/s"] = parsed_rate;
  state.counters["x_decoder"] = rate / decoder_rate;
}

BENCHMARK_CAPTURE(StreamRecording, anthropic_short, Vendor::kAnthropic, 32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(StreamRecording, anthropic_long, Vendor::kAnthropic, 4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(StreamRecording, chat_short, Vendor::kChat, 32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StreamRecording, chat_long, Vendor::kChat, 4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(StreamRecording, responses_short, Vendor::kResponses, 32)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(StreamRecording, responses_long, Vendor::kResponses, 4096)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace kuv

BENCHMARK_MAIN();
