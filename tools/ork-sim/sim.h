// ork-sim's core, shared by its files: the options, the simulator (one IPC
// link on the ipcwire codec: negotiation, numbering by the accepted
// version, sending, replies, the scenario runner and the transcript) and
// the three registries through which each model file adds itself:
//
//   ORKSIM_ANSWERS(model, rows)   a table of answers, one row per message
//                                 (model "" serves every session; "vm" the
//                                 virtual machine of --model vm, "host" the
//                                 host server of --host)
//   ORKSIM_SCENARIO(name, usage, check, fn)
//                                 a scenario line "name ARGS...": its
//                                 words as --help shows them, their check
//                                 before the scenario runs, its action
//   ORKSIM_OPTION(flag, value, help, fn)
//                                 a command-line option of a model: the
//                                 value's form ("" for none) and its help
//                                 line (what it does, its default) for
//                                 --help
//
// A model file keeps its own state and registers with these macros only;
// the core names no model's messages. Files: orksim.cpp (core, main),
// base.cpp (protocol, configuration reads, barriers), vmpower.cpp (the
// virtual machine's access checks, power state machine, users and
// reports); a model of its own (configuration and devices, disks and
// files, the host server) is a file of its own beside them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "ipcwire.h"
#include "json.h"

namespace orksim {

using ipcwire::Frame;
using ipcwire::Value;

struct Version {
  int major, minor;
  const int16_t *out;
  const int16_t *in;
  int inCount;
};

struct Options {
  int fd = -1;
  std::vector<std::string> spawn;
  std::string scenario, transcript, config, tlsCert, tlsKey;
  std::vector<std::string> scenarioLines;  // read and checked before the run
  std::vector<std::string> configLines;    // --config, read before the run
  std::map<int, int32_t> appstate;
  int initialMajor = 2, initialMinor = 1;
  int acceptMajor = 11, acceptMinor = 4;
  bool acceptNone = false;
  bool host = false;
  int replyDelayMs = 0;
  bool noReplies = false;
  bool byteWrites = false;
  int flood = 0;
  bool wrongRole = false;
  bool printReceived = false;
  bool serveAfterScenario = false;
  std::string model;
};

class Sim;
// One message's answer: the request and its decoded values.
using AnswerFn = void (*)(Sim &sim, const Frame &f, int n, const std::vector<Value> &a);
struct AnswerRow {
  const char *name;
  AnswerFn answer;
};
// A scenario line's action: "" when it held, else why it failed.
using ScenarioFn = std::string (*)(Sim &sim, std::istringstream &args);
// A scenario line's words (after its name), checked before the scenario
// runs: "" when the line takes them, else what is wrong, with *word the
// index of the word to blame (args.size() when one is missing).
using ScenarioCheckFn = std::string (*)(const std::vector<std::string> &args, size_t *word);
// A model option's action: false when its value is refused.
using OptionFn = bool (*)(Options &opt, const char *value);
// Runs once the interface version is agreed.
using AgreedFn = void (*)(Sim &sim);

struct Registry {
  struct Table {
    std::string model;
    const AnswerRow *rows;
    size_t count;
  };
  struct Option {
    std::string flag;
    std::string value;  // the value's form, empty for a plain flag
    std::string help;   // what it does, with its default
    OptionFn apply;
  };
  std::vector<Table> tables;
  struct Line {
    std::string usage;  // "name WORDS...", for --help and mistakes
    ScenarioCheckFn check;
    ScenarioFn run;
  };
  std::map<std::string, Line> scenario;
  std::vector<Option> options;
  std::vector<std::pair<std::string, AgreedFn>> agreed;
  std::set<std::string> models;
};
Registry &TheRegistry();

struct AnswersRegistrar {
  AnswersRegistrar(const char *model, const AnswerRow *rows, size_t count) {
    TheRegistry().tables.push_back({model, rows, count});
    if (*model != '\0') TheRegistry().models.insert(model);
  }
};
struct ScenarioRegistrar {
  ScenarioRegistrar(const char *name, const char *usage, ScenarioCheckFn check, ScenarioFn fn) {
    TheRegistry().scenario[name] = {usage, check, fn};
  }
};
struct OptionRegistrar {
  OptionRegistrar(const char *flag, const char *value, const char *help, OptionFn fn) {
    TheRegistry().options.push_back({flag, value, help, fn});
  }
};
struct AgreedRegistrar {
  AgreedRegistrar(const char *model, AgreedFn fn) { TheRegistry().agreed.push_back({model, fn}); }
};

#define ORKSIM_CAT2(a, b) a##b
#define ORKSIM_CAT(a, b) ORKSIM_CAT2(a, b)
#define ORKSIM_ANSWERS(model, rows)                                                   \
  static ::orksim::AnswersRegistrar ORKSIM_CAT(answers_, __LINE__)(model, rows,        \
                                                                   sizeof rows / sizeof rows[0])
#define ORKSIM_SCENARIO(name, usage, check, fn) \
  static ::orksim::ScenarioRegistrar ORKSIM_CAT(scenario_, __LINE__)(name, usage, check, fn)
#define ORKSIM_OPTION(flag, value, help, fn) \
  static ::orksim::OptionRegistrar ORKSIM_CAT(option_, __LINE__)(flag, value, help, fn)
#define ORKSIM_AGREED(model, fn) \
  static ::orksim::AgreedRegistrar ORKSIM_CAT(agreed_, __LINE__)(model, fn)

std::string ValuesJson(const std::vector<Value> &values);
// The words of a scenario line as send and call read them: a string in
// double quotes, blanks and all, is one word, and so is an array but for a
// blank outside its strings; inside a string a backslash takes the
// character after it.
std::vector<std::string> ValueWords(const std::string &line);
// Scenario values by a message's argument signature, one word each (the
// words of ValueWords after the line's name and the message's): 12, -3,
// 0.5, "text", null, b:0a0b, [1,2], ["a b",null] (a string always in
// double quotes); then pri=N at most once and nothing else. False on a
// value that is not of its item's type, a missing one or a word too many:
// what was wanted in *why, and in *word the index of the word to blame
// (words.size() when one is missing).
bool ParseValues(const IPCMessageRowData *row, const std::vector<std::string> &words,
                 std::vector<Value> *out, int16_t *pri, std::string *why, size_t *word);
// The words of the model lines.
bool ScenarioMs(const std::string &word);
constexpr const char *kWantMs = "wanted milliseconds, a whole number from 0 to 86400000";

class Sim {
 public:
  explicit Sim(const Options &o) : opt_(o) {}
  int Run();

  Options &opt() { return opt_; }
  bool IsModel(const std::string &model) const {
    return model.empty() || opt_.model == model || (model == "host" && opt_.host);
  }
  // Replies to request f (message n) with the values of its reply part,
  // unless replies are dropped (--no-replies, or the message's replies were
  // turned off); delayed by the reply delay.
  void Reply(const Frame &f, int n, const std::vector<Value> &values);
  // Sends message name with the values of its argument part.
  void Send(const std::string &name, const std::vector<Value> &values);
  // Sends a call and waits up to ms for its reply (recorded); false without.
  bool Call(const std::string &name, const std::vector<Value> &values, int ms,
            std::vector<Value> *reply);
  std::optional<std::string> ConfigValue(const std::string &name) const;
  void Note(const std::string &json);
  // Reads and serves the link until done() holds or ms pass.
  bool Pump(int timeoutMs, const std::function<bool()> &done);
  // Per message: replies held back (true) or sent.
  void DropReplies(const std::string &name, bool drop);
  // A line about what this side saw or did, printed by the next "tell"
  // scenario line (models and the core queue them as things happen, so that
  // a tour prints them where it chooses).
  // With --print-received they are printed at once instead.
  void Tell(const std::string &text) {
    if (opt_.printReceived) {
      printf("  peer %s\n", text.c_str());
      fflush(stdout);
    } else {
      told_.push_back(text);
    }
  }
  // How many messages (not replies) have arrived so far.
  size_t ReceivedCount() const { return receivedCount_; }
  // Answers a request with its reply part's zero values, when it has one.
  void ReplyZero(const Frame &f, int n);
  void SetReplyDelay(int ms) { opt_.replyDelayMs = ms; }

 private:
  bool Handshake();
  void Write(const std::string &bytes);
  bool ReadSome(int timeoutMs);
  int ToWire(int n) const;
  int FromWire(int w) const;
  uint32_t SendMsg(int n, const std::string &payload, int16_t pri, bool reply = false,
                   const Frame *request = nullptr);
  uint32_t SendValues(const IPCMessageRowData *row, const std::vector<Value> &values, int16_t pri);
  void Handle(const Frame &f);
  void Answer(const Frame &f, int n, const IPCMessageRowData *row);
  bool AwaitReply(const IPCMessageRowData *row, uint32_t seq, int ms,
                  std::vector<Value> *values = nullptr);
  void LoadAnswers();
  void LoadConfig();
  void SendWrongRole();
  int RunScenario();
  void Agreed();

 public:
  // The protocol's own answers (base.cpp) reach the negotiation state.
  void AnswerInitial(const Frame &f, int n);
  void AnswerQueryInterface(const Frame &f, int n, const std::vector<Value> &a);

 private:
  Options opt_;
  SSL *ssl_ = nullptr;
  SSL_CTX *ctx_ = nullptr;
  ipcwire::FrameReader reader_{1u << 22};
  const Version *version_;
  uint32_t seq_ = 1;
  bool closed_ = false;
  std::vector<Frame> received_;        // messages not yet expected
  std::map<uint32_t, Frame> replies_;  // by seq
  std::map<std::string, std::string> config_;
  std::map<int, AnswerFn> answers_;
  std::map<std::string, uint32_t> lastSent_;  // by message name
  std::set<int> dropped_;                     // messages whose replies are held back
  std::vector<std::string> told_;             // lines for the next "tell"
  std::vector<std::string> asked_;            // the interface versions asked, in order
  bool agreed_ = false;
  size_t receivedCount_ = 0;
  std::FILE *transcript_ = nullptr;
};

}  // namespace orksim
