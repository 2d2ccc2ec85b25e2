/*
 * Turns one line of text into one query or change of a Hypervisor and one answer line. Split
 * breaks the line into words, Find picks the command's row, the row's letters say how each word is
 * read into Args, and the row's function then acts on the Hypervisor. Those functions index their
 * arguments unchecked, because Control_Apply has matched count and ranges beforehand. Control_Line
 * goes the other way, using the same table to write a line that Split can read back. The tables
 * are built once at first use; what commands change lives in the caller's Hypervisor.
 */
#include "control.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/toolargs.h"

namespace hostsim {

// The empty string becomes "-" so that it still takes up a word in an answer. The loop variable is
// unsigned, which keeps the shifted index within 0 to 15 for bytes from 0x80 up.
std::string ToHex(const std::string &bytes) {
  if (bytes.empty()) return "-";
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// "4a6F" gives the two bytes "Jo". An odd length is refused before anything is read; a bad pair
// further on returns false with the earlier pairs already in *bytes, so use the result only on
// true.
bool FromHex(const std::string &hex, std::string *bytes) {
  bytes->clear();
  if (hex == "-") return true;
  if (hex.size() % 2) return false;
  for (size_t i = 0; i < hex.size(); i += 2) {
    char *end;
    std::string two = hex.substr(i, 2);
    long v = strtol(two.c_str(), &end, 16);
    // strtol leaves end at the first character it did not use: for "4g" that is the g, and the
    // pair is refused.
    if (*end) return false;
    bytes->push_back(static_cast<char>(v));
  }
  return true;
}

// Split's quoted branch undoes this. A newline has to be escaped because it ends a line of the
// protocol, and other control bytes become \x and two digits (0x1B is written \x1b). Bytes from
// 0x80 up pass unchanged.
std::string Quote(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

namespace {

struct Word {
  std::string text;
  // Kept because the text alone no longer shows it: a quoted byte string is taken literally and
  // not as hexadecimal, and numbers and command names may not be quoted.
  bool quoted = false;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits a line into words; false on an unterminated quote or a bad escape.
bool Split(const std::string &line, std::vector<Word> *words) {
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
      ++i;
      continue;
    }
    Word w;
    if (line[i] != '"') {
      // Only a leading quote opens a quoted word. Inside a bare word quotes and backslashes are
      // ordinary characters, so ab"c is one word of four characters.
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') {
        w.text += line[i++];
      }
      words->push_back(w);
      continue;
    }
    // A quoted word is stored even when nothing stands between the quotes, which is how an empty
    // word is given.
    w.quoted = true;
    ++i;
    for (;;) {
      if (i >= line.size()) return false;
      char c = line[i++];
      if (c == '"') break;
      if (c != '\\') {
        w.text += c;
        continue;
      }
      if (i >= line.size()) return false;
      char e = line[i++];
      switch (e) {
        case '"':
        case '\\':
          w.text += e;
          break;
        case 'n':
          w.text += '\n';
          break;
        case 'r':
          w.text += '\r';
          break;
        case 't':
          w.text += '\t';
          break;
        case 'x': {
          // A digit beyond the end of the line counts as -1, so a cut-off escape is refused
          // instead of read past the end. Exactly two digits are taken: \x414 is the byte 0x41
          // followed by the character 4.
          int hi = i < line.size() ? HexDigit(line[i]) : -1;
          int lo = i + 1 < line.size() ? HexDigit(line[i + 1]) : -1;
          if (hi < 0 || lo < 0) return false;
          w.text += static_cast<char>(hi * 16 + lo);
          i += 2;
          break;
        }
        default:
          return false;
      }
    }
    // A closing quote ends the word.
    if (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') return false;
    words->push_back(w);
  }
  return true;
}


// The range of each number letter and how a refusal words it.
struct NumberKind {
  char letter;
  long long lo, hi;
  const char *wanted;
};
// Each letter used in Rows() other than b and w needs an entry here, since Control_Apply uses the
// one it finds without a null check. The bounds are inclusive and also keep the narrowing casts in
// the rows from losing anything.
const NumberKind kNumbers[] = {
    {'u', 0, UINT32_MAX, "wanted a whole number from 0 to 4294967295"},
    {'i', INT32_MIN, INT32_MAX, "wanted a whole number from -2147483648 to 2147483647"},
    {'h', INT16_MIN, INT16_MAX, "wanted a whole number from -32768 to 32767"},
    {'c', 0, INT32_MAX, "wanted a whole number from 0 to 2147483647"},
    {'f', 0, 1, "wanted 0 or 1"},
};

// An empty list gives a bare "OK", while a list holding one empty string gives "OK -", so the two
// can be told apart.
std::string Join(const std::vector<std::string> &items) {
  std::string out = "OK";
  for (const auto &i : items) out += " " + ToHex(i);
  return out;
}

// A command's arguments, read according to its letters.
struct Args {
  // Numbers and strings are counted separately, not by word position: for "device NAME ID
  // CONNECTED" the name is s[0], the ID n[0] and CONNECTED n[1].
  std::vector<long long> n;
  std::vector<std::string> s;  // byte strings and words, in order
};

using Apply = std::function<std::string(Hypervisor &, const Args &, bool *)>;

struct Row {
  ControlCommand command;
  Apply apply;
};

// The table is static and constant, so the pointers Find returns stay valid. A row's letters must
// agree with the indexes its function uses: one letter too few and the function reads past the end
// of Args.
const std::vector<Row> &Rows() {
  static const std::vector<Row> rows = {
      {{"version", "u", "version N", "answer the version query with N (and the magic)"},
       [](Hypervisor &hv, const Args &a, bool *) {
         // Also undoes an earlier noversion or badmagic.
         hv.version = static_cast<uint32_t>(a.n[0]);
         hv.versionAnswers = true;
         hv.magicEcho = true;
         return std::string("OK");
       }},
      {{"noversion", "", "noversion", "leave the version query unanswered"},
       [](Hypervisor &hv, const Args &, bool *) {
         hv.versionAnswers = false;
         return std::string("OK");
       }},
      {{"badmagic", "", "badmagic", "answer the version query without the magic"},
       [](Hypervisor &hv, const Args &, bool *) {
         hv.magicEcho = false;
         return std::string("OK");
       }},
      {{"product", "u", "product N", "the product type the version query gives"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.product = static_cast<uint32_t>(a.n[0]);
         return std::string("OK");
       }},
      {{"pointer", "hhf", "pointer X Y GRABBED", "the host pointer and whether it is grabbed"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.pointerX = static_cast<int16_t>(a.n[0]);
         hv.pointerY = static_cast<int16_t>(a.n[1]);
         hv.grabbed = a.n[2] != 0;
         return std::string("OK");
       }},
      {{"clipboard", "b", "clipboard BYTES", "the host's clipboard text"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.hostClipboard = a.s[0];
         // Drops a length set by an earlier cliplen, so a harness that wants both must send
         // cliplen after clipboard.
         hv.clipboardLength.reset();
         return std::string("OK");
       }},
      {{"cliplen", "i", "cliplen N", "answer N to the clipboard length query"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.clipboardLength = static_cast<int32_t>(a.n[0]);
         return std::string("OK");
       }},
      {{"guestclip", "", "guestclip", "-> OK HEX: the text the guest put on the clipboard"},
       [](Hypervisor &hv, const Args &, bool *) { return "OK " + ToHex(hv.guestClipboard); }},
      {{"device", "wcf", "device NAME ID CONNECTED", "add a removable device"},
       [](Hypervisor &hv, const Args &a, bool *) {
         // Appended without looking for the same name or ID, so repeating the command adds a
         // second entry.
         hv.devices.push_back(Device{a.s[0], static_cast<int32_t>(a.n[0]), a.n[1] != 0});
         return std::string("OK");
       }},
      {{"cleardevices", "", "cleardevices", "remove every device"},
       [](Hypervisor &hv, const Args &, bool *) {
         hv.devices.clear();
         return std::string("OK");
       }},
      {{"devices", "", "devices", "-> OK NAME:ID:CONNECTED ...: the devices"},
       [](Hypervisor &hv, const Args &, bool *) {
         std::string out = "OK";
         for (const auto &dv : hv.devices) {
           out += " " + dv.name + ":" + std::to_string(dv.id) + ":" + (dv.connected ? "1" : "0");
         }
         return out;
       }},
      {{"refusedevice", "f", "refusedevice 0|1",
        "1: every device connection or disconnection fails"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.refuseDeviceState = a.n[0] != 0;
         return std::string("OK");
       }},
      {{"gui", "u", "gui N", "the GUI option bits the host reports"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.guiOptions = static_cast<uint32_t>(a.n[0]);
         return std::string("OK");
       }},
      {{"lastgui", "", "lastgui", "-> OK N | OK none: the bits the guest set last"},
       [](Hypervisor &hv, const Args &, bool *) {
         // "none" means no value is held, which differs from "OK 0", where the bits were set to
         // zero.
         return hv.lastSetGuiOptions ? "OK " + std::to_string(*hv.lastSetGuiOptions)
                                     : std::string("OK none");
       }},
      {{"hostfile", "wb", "hostfile NAME BYTES", "a host file the guest can copy"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.hostFiles[a.s[0]] = a.s[1];
         return std::string("OK");
       }},
      {{"hostfileerr", "wc", "hostfileerr NAME ERRNO", "copying NAME fails with ERRNO"},
       [](Hypervisor &hv, const Args &a, bool *) {
         // Kept apart from the contents: hostfile for the same name does not clear the error, and
         // no hostfile is needed first.
         hv.hostFileErrors[a.s[0]] = static_cast<int>(a.n[0]);
         return std::string("OK");
       }},
      {{"block", "f", "block 0|1", "whether message channels offer block transfers"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.blockSupport = a.n[0] != 0;
         return std::string("OK");
       }},
      {{"restart", "c", "restart K", "ask for a restart at the K-th channel call from now"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.ArmRestart(static_cast<int>(a.n[0]));
         return std::string("OK");
       }},
      {{"wrongedx", "c", "wrongedx K", "a wrong edx at the K-th channel call from now"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.ArmWrongEdx(static_cast<int>(a.n[0]));
         return std::string("OK");
       }},
      {{"refuseclose", "f", "refuseclose 0|1", "1: closing a channel fails"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.refuseClose = a.n[0] != 0;
         return std::string("OK");
       }},
      {{"limit", "c", "limit N", "at most N channels open at once (0: no channel opens)"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.channelLimit = static_cast<size_t>(a.n[0]);
         return std::string("OK");
       }},
      {{"rpcireply", "bb", "rpcireply PREFIX REPLY",
        "answer RPCI requests beginning with PREFIX with REPLY (\"1 \" or \"0 \" first)"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.rpciReplies.emplace_back(a.s[0], a.s[1]);
         return std::string("OK");
       }},
      {{"tclo", "b", "tclo COMMAND", "queue a TCLO command for the guest"},
       [](Hypervisor &hv, const Args &a, bool *) {
         hv.tcloCommands.push_back(a.s[0]);
         return std::string("OK");
       }},
      {{"rpci", "", "rpci", "-> OK HEX ...: every RPCI request the guest sent"},
       [](Hypervisor &hv, const Args &, bool *) { return Join(hv.rpciRequests); }},
      {{"tcloresults", "", "tcloresults", "-> OK HEX ...: every TCLO result the guest sent"},
       [](Hypervisor &hv, const Args &, bool *) { return Join(hv.tcloResults); }},
      {{"calls", "", "calls", "-> OK N: call-port calls so far"},
       [](Hypervisor &hv, const Args &, bool *) {
         return "OK " + std::to_string(hv.calls.size());
       }},
      {{"channels", "", "channels", "-> OK N: channels open now"},
       [](Hypervisor &hv, const Args &, bool *) {
         return "OK " + std::to_string(hv.OpenChannels());
       }},
      {{"quit", "", "quit", "end hostsim"},
       [](Hypervisor &, const Args &, bool *quit) {
         *quit = true;
         // Only the flag is set here. The caller still gets an answer to send before it stops.
         return std::string("OK");
       }},
  };
  return rows;
}

const Row *Find(const std::string &name) {
  for (const Row &r : Rows()) {
    if (name == r.command.name) return &r;
  }
  return nullptr;
}

// True for a word that Split would break up, lose or take for a quoted one if it were sent bare.
// The comparison with a blank covers the control characters too, newline among them.
bool NeedsQuotes(const std::string &word) {
  if (word.empty() || word[0] == '"') return true;
  for (unsigned char c : word) {
    if (c <= ' ' || c == 0x7F || c == '\\') return true;
  }
  return false;
}

}  // namespace

const std::vector<ControlCommand> &Control_Commands() {
  static const std::vector<ControlCommand> commands = [] {
    std::vector<ControlCommand> out;
    for (const Row &r : Rows()) out.push_back(r.command);
    return out;
  }();
  return commands;
}

// Words are all checked before the row's function runs, so a refused line leaves the Hypervisor as
// it was. "pointer 10 -5 1" arrives there as n = {10, -5, 1}.
std::string Control_Apply(Hypervisor &hv, const std::string &line, bool *quit) {
  std::vector<Word> w;
  if (!Split(line, &w)) return "ERR bad quoting";
  if (w.empty()) return "ERR empty";
  const Row *row = Find(w[0].text);
  if (row == nullptr || w[0].quoted) return "ERR unknown command " + Quote(w[0].text);
  std::string kinds = row->command.args;
  const std::string usage = row->command.usage;
  if (w.size() - 1 < kinds.size()) return "ERR " + std::string(row->command.name) + " needs " + usage;
  // Words are counted from the command's name, word 1.
  auto refuse = [&](size_t i, const std::string &why) {
    // i indexes w, where the name is 0, hence the added one. For "device A 7 2" the refused w[3]
    // is reported as word 4.
    return "ERR word " + std::to_string(i + 1) + " " + Quote(w[i].text) + ": " + why + " (" +
           usage + ")";
  };
  if (w.size() - 1 > kinds.size()) return refuse(kinds.size() + 1, "one word too many");
  Args args;
  for (size_t i = 0; i < kinds.size(); ++i) {
    const Word &word = w[i + 1];
    std::string bytes;
    if (kinds[i] == 'b') {
      if (!word.quoted && !FromHex(word.text, &bytes)) {
        return refuse(i + 1, "wanted hexadecimal bytes, - or \"quoted text\"");
      }
      // A bare 4142 is the two bytes "AB", while "4142" in quotes is those four characters.
      args.s.push_back(word.quoted ? word.text : bytes);
    } else if (kinds[i] == 'w') {
      args.s.push_back(word.text);
    } else {
      const NumberKind *kind = nullptr;
      for (const NumberKind &k : kNumbers) {
        if (k.letter == kinds[i]) kind = &k;
      }
      long long v = 0;
      if (word.quoted) return refuse(i + 1, std::string(kind->wanted) + ", not quoted");
      if (!ToolArgs_Number(word.text, kind->lo, kind->hi, &v)) return refuse(i + 1, kind->wanted);
      args.n.push_back(v);
    }
  }
  return row->apply(hv, args, quit);
}

std::string Control_Line(const std::vector<std::string> &words) {
  std::string line;
  const Row *row = words.empty() ? nullptr : Find(words[0]);
  for (size_t i = 0; i < words.size(); ++i) {
    // Byte strings are quoted even when they look harmless, or plain text such as 4142 or - would
    // be decoded as hexadecimal at the other end. The length test matters because surplus words
    // are passed on for Control_Apply to refuse; with an unknown command, only NeedsQuotes
    // decides.
    bool bytes = row != nullptr && i > 0 && i - 1 < strlen(row->command.args) &&
                 row->command.args[i - 1] == 'b';
    if (i > 0) line += ' ';
    line += bytes || NeedsQuotes(words[i]) ? Quote(words[i]) : words[i];
  }
  return line;
}

}  // namespace hostsim
