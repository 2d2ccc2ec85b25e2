// A reference for the query language, written from its rules and sharing
// no code with the library: a tokenizer and parser that give the same
// result or the same failure (code and position), and an evaluator over a
// small tree kept as plain maps, which counts its work as the library's
// visit budget does (a search started, an element tested, a value read).
// Paths outside what the tree models (links, odd components, undeclared
// nodes, arrays it does not know) make the evaluation "unknown": the caller
// then checks only what holds whatever the answer. Used by the query and the
// info server fuzz targets.
#pragma once

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace queryref {

// The limits the library states; the reference applies them by its own rules.
struct Limits {
  // Counted in bytes after the text is cut at its first NUL; a text of exactly this length still
  // passes.
  size_t maxLength;
  // A '(' group, the right side of and/or, the operand of not and an EXISTS body each take one
  // level, so `$a=1 and $b=2 and $c=3` needs two.
  int maxDepth;
  int maxExistsDepth;
  int maxVisits;
};

struct Operand {
  bool isPath = false;
  std::string text;
};

// A node that owns its children. LOGICAL uses left, right and isOr; COMPARE uses op, lhs and rhs;
// EXISTS uses path and inner. negated applies to each kind, after the rest is evaluated.
struct Cond {
  enum Kind { LOGICAL, COMPARE, EXISTS } kind = COMPARE;
  bool negated = false;
  std::unique_ptr<Cond> left, right;
  bool isOr = false;
  std::string op;  // "=", "<", ">", "!="
  Operand lhs, rhs;
  std::string path;
  std::unique_ptr<Cond> inner;
};

// Test ok for success, not a code of -1. from and cond are filled only when ok is true.
struct Parsed {
  bool ok = false;
  int code = -1;  // the failure's code, or 6 for a FROM path without '$' that still parsed
  int position = -1;
  std::string from;
  std::unique_ptr<Cond> cond;
};

// Recursive descent with one token of push-back. The cursor and the last failure live in the
// object, so an instance serves a single Run.
class Parser {
 public:
  Parser(const std::string &text, const Limits &limits) : s_(text), lim_(limits) {}

  Parsed Run() {
    Parsed out;
    size_t n = s_.find('\0');
    // VmdbQuery_Parse gets a C string, so the text must end at the same NUL here or lengths and
    // positions would differ.
    if (n != std::string::npos) s_.resize(n);
    if (s_.size() > lim_.maxLength) return Fail(&out, 12, static_cast<int>(lim_.maxLength));
    if (!Keyword("SELECT") || !Keyword("FROM")) return Fail(&out);
    Tok from;
    int r = Next(&from);
    if (r == kError) return Fail(&out);
    if (r == kEnd) return Fail(&out, 6, Len());
    // Parsing goes on without the '$', and a later failure overwrites this code. `SELECT FROM a
    // WHERE $x = 1` succeeds with code 6 and position 12.
    if (!Dollar(&from.text)) {
      code_ = 6;
      pos_ = from.pos;
    }
    if (!Keyword("WHERE")) return Fail(&out);
    std::unique_ptr<Cond> c = ParseCond();
    if (!c) return Fail(&out);
    out.ok = true;
    out.code = code_;
    out.position = pos_;
    out.from = from.text;
    out.cond = std::move(c);
    return out;
  }

 private:
  // kError means the failure is already recorded. kEnd records nothing, because the right code for
  // a text that stops here depends on what the caller expected.
  enum { kOk, kEnd, kError };
  enum TokKind { WORD, QUOTED, LP, RP, OP };
  struct Tok {
    TokKind kind = WORD;
    std::string text;
    int pos = 0;
  };

  int Len() const { return static_cast<int>(s_.size()); }
  Parsed Fail(Parsed *p) {
    p->code = code_;
    p->position = pos_;
    return std::move(*p);
  }
  Parsed Fail(Parsed *p, int code, int pos) {
    Set(code, pos);
    return Fail(p);
  }
  void Set(int code, int pos) {
    code_ = code;
    pos_ = pos;
  }
  // A '!' without '=' belongs to a word. Operators are never joined otherwise: `$a<=3` gives '<'
  // and then '=', which is refused as the right operand with code 9.
  bool OpAt(size_t i) const {
    char c = s_[i];
    return c == '<' || c == '=' || c == '>' || (c == '!' && i + 1 < s_.size() && s_[i + 1] == '=');
  }
  // Strips the '$' in place on success and leaves the text alone otherwise. A lone '$' passes and
  // gives an empty path.
  static bool Dollar(std::string *t) {
    if (t->empty() || (*t)[0] != '$') return false;
    t->erase(0, 1);
    return true;
  }
  // Ignores case, and matches bare words only, so a quoted "and" stays a value.
  static bool Is(const Tok &t, const char *w) {
    if (t.kind != WORD || t.text.size() != strlen(w)) return false;
    for (size_t i = 0; i < t.text.size(); i++) {
      if (toupper(static_cast<unsigned char>(t.text[i])) != toupper(static_cast<unsigned char>(w[i]))) {
        return false;
      }
    }
    return true;
  }
  static bool IsKw(const Tok &t) {
    return Is(t, "SELECT") || Is(t, "FROM") || Is(t, "WHERE") || Is(t, "EXISTS");
  }

  int Next(Tok *t) {
    if (pushed_) {
      pushed_ = false;
      *t = back_;
      return kOk;
    }
    while (i_ < s_.size() && isspace(static_cast<unsigned char>(s_[i_]))) i_++;
    if (i_ >= s_.size()) return kEnd;
    t->pos = static_cast<int>(i_);
    t->text.clear();
    char c = s_[i_];
    if (c == '"') {
      size_t j = i_ + 1;
      std::string v;
      bool cut = false;
      while (j < s_.size() && s_[j] != '"') {
        char ch = s_[j];
        // An escaped quote does not close the token. An escape letter outside kFrom becomes NUL,
        // which cuts the value below.
        if (ch == '\\' && j + 1 < s_.size()) {
          static const char kFrom[] = "\"\\abfnrtv";
          static const char kTo[] = "\"\\\a\b\f\n\r\t\v";
          const char *at = strchr(kFrom, s_[j + 1]);
          ch = at != nullptr && s_[j + 1] != '\0' ? kTo[at - kFrom] : '\0';
          j += 2;
        } else {
          j++;
        }
        // The value ends at a NUL, but the scan must still reach the closing quote: `"ab\qcd"`
        // yields ab, and the next token starts after the quote.
        if (ch == '\0') cut = true;
        if (!cut) v.push_back(ch);
      }
      // An unclosed quote is reported at the end of the text, not where it opened.
      if (j >= s_.size()) {
        Set(0, Len());
        i_ = s_.size();
        return kError;
      }
      t->kind = QUOTED;
      t->text = v;
      i_ = j + 1;
      return kOk;
    }
    if (c == '(' || c == ')') {
      t->kind = c == '(' ? LP : RP;
      t->text = std::string(1, c);
      i_++;
      return kOk;
    }
    if (OpAt(i_)) {
      size_t n = c == '!' ? 2 : 1;
      t->kind = OP;
      t->text = s_.substr(i_, n);
      i_ += n;
      return kOk;
    }
    // The first byte is no space, parenthesis or operator by now, so a word has at least one byte
    // and the cursor advances. A quote inside a word does not end it.
    size_t j = i_;
    while (j < s_.size() && !isspace(static_cast<unsigned char>(s_[j])) && s_[j] != '(' &&
           s_[j] != ')' && !OpAt(j)) {
      j++;
    }
    t->kind = WORD;
    t->text = s_.substr(i_, j - i_);
    i_ = j;
    return kOk;
  }

  // A reserved word in the wrong place gives 8, anything else or the end gives 4. and, or and not
  // are outside IsKw, so they give 4 here.
  bool Keyword(const char *w) {
    Tok t;
    int r = Next(&t);
    if (r == kError) return false;
    if (r == kEnd) {
      Set(4, Len());
      return false;
    }
    if (!IsKw(t)) {
      Set(4, t.pos);
      return false;
    }
    if (!Is(t, w)) {
      Set(8, t.pos);
      return false;
    }
    return true;
  }

  // Refuses before descending, which also bounds the recursion. The position is that of the token
  // that opened the level.
  std::unique_ptr<Cond> Nested(int pos) {
    if (depth_ >= lim_.maxDepth) {
      Set(12, pos);
      return nullptr;
    }
    depth_++;
    std::unique_ptr<Cond> c = ParseCond();
    depth_--;
    return c;
  }

  // Reads until the end of the text or a ')'. and/or have no precedence and group to the right:
  // `$a=1 and $b=2 or $c=3` means a and (b or c).
  std::unique_ptr<Cond> ParseCond() {
    std::unique_ptr<Cond> node;
    for (;;) {
      Tok t;
      int r = Next(&t);
      if (r == kError) return nullptr;
      if (r == kEnd) {
        if (!node) Set(9, Len());
        return node;
      }
      if (t.kind == RP) {
        if (!node) {
          Set(9, t.pos);
          return nullptr;
        }
        // The ')' goes back so that the '(' branch of an outer call can consume it as its own
        // close.
        pushed_ = true;
        back_ = t;
        return node;
      }
      if (t.kind == LP) {
        std::unique_ptr<Cond> in = Nested(t.pos);
        if (!in) return nullptr;
        Tok close;
        r = Next(&close);
        if (r == kError) return nullptr;
        // Nested succeeds only at the end or before a ')', so `($a = 1` fails here with code 2 at
        // the text's length.
        if (r == kEnd || close.kind != RP) {
          Set(2, r == kEnd ? Len() : close.pos);
          return nullptr;
        }
        node = std::move(in);
        continue;
      }
      if (Is(t, "and") || Is(t, "or")) {
        if (!node) {
          Set(11, t.pos);
          return nullptr;
        }
        std::unique_ptr<Cond> right = Nested(t.pos);
        if (!right) return nullptr;
        auto l = std::make_unique<Cond>();
        l->kind = Cond::LOGICAL;
        l->isOr = Is(t, "or");
        l->left = std::move(node);
        l->right = std::move(right);
        node = std::move(l);
        continue;
      }
      if (Is(t, "not")) {
        if (node) {
          Set(11, t.pos);
          return nullptr;
        }
        // The operand is the whole rest of this level: `not $a=1 and $b=2` negates the
        // conjunction. Toggling makes a double not cancel out.
        std::unique_ptr<Cond> in = Nested(t.pos);
        if (!in) return nullptr;
        in->negated = !in->negated;
        node = std::move(in);
        continue;
      }
      if (IsKw(t)) {
        if (!Is(t, "EXISTS")) {
          Set(8, t.pos);
          return nullptr;
        }
        // Checked before the path is read, so too deep a nesting is reported ahead of a bad path.
        if (exists_ >= lim_.maxExistsDepth) {
          Set(12, t.pos);
          return nullptr;
        }
        Tok p;
        r = Next(&p);
        if (r == kError) return nullptr;
        if (r == kEnd || !Dollar(&p.text)) {
          Set(6, r == kEnd ? Len() : p.pos);
          return nullptr;
        }
        if (!Keyword("WHERE")) return nullptr;
        exists_++;
        // The body runs to the end or a ')', so a following `and` belongs to it unless the EXISTS
        // is in parentheses.
        std::unique_ptr<Cond> in = Nested(t.pos);
        exists_--;
        if (!in) return nullptr;
        auto e = std::make_unique<Cond>();
        e->kind = Cond::EXISTS;
        e->path = p.text;
        e->inner = std::move(in);
        node = std::move(e);
        continue;
      }
      if (t.kind == OP || !Dollar(&t.text)) {
        Set(9, t.pos);
        return nullptr;
      }
      Tok op;
      r = Next(&op);
      if (r == kError) return nullptr;
      if (r == kEnd || op.kind != OP) {
        Set(4, r == kEnd ? Len() : op.pos);
        return nullptr;
      }
      Tok rhs;
      r = Next(&rhs);
      if (r == kError) return nullptr;
      if (r == kEnd || rhs.kind == LP || rhs.kind == RP || rhs.kind == OP) {
        Set(9, r == kEnd ? Len() : rhs.pos);
        return nullptr;
      }
      auto c = std::make_unique<Cond>();
      c->kind = Cond::COMPARE;
      c->op = op.text;
      c->lhs.isPath = true;
      c->lhs.text = t.text;
      // Quoting does not make a literal: "$a b" in quotes is a path too.
      c->rhs.isPath = Dollar(&rhs.text);
      c->rhs.text = rhs.text;
      node = std::move(c);
    }
  }

  std::string s_;
  Limits lim_;
  size_t i_ = 0;
  bool pushed_ = false;
  Tok back_;
  int code_ = -1;
  int pos_ = -1;
  int depth_ = 0;
  int exists_ = 0;
};

// The tree: values by node path ("/vm/#1/a/"), declared schema paths, and
// the arrays whose elements it lists (by path, elements in key order).
struct Tree {
  std::map<std::string, std::string> values;
  std::set<std::string> schema;
  std::map<std::string, std::vector<std::string>> arrays;  // "/vm/" -> {"#1", ...}
};

enum Outcome { DONE, STOPPED, UNKNOWN };

// Drops what follows the '#' or '##' of an index, up to the next '/': "/vm/#1/a/" becomes
// "/vm/#/a/". Keys in Tree::schema must have this form to be found.
inline std::string SchemaForm(const std::string &path) {
  std::string out;
  for (size_t i = 0; i < path.size(); i++) {
    out.push_back(path[i]);
    if (path[i] == '#') {
      if (i + 1 < path.size() && path[i + 1] == '#') out.push_back(path[++i]);
      while (i + 1 < path.size() && path[i + 1] != '/') i++;
    }
  }
  return out;
}

// Joins a path onto an absolute base by the path rules; false when it climbs
// above the root or grows past 254 characters.
inline bool Join(const std::string &base, std::string path, std::string *out) {
  std::string b = base;
  if (!path.empty() && path[0] == '/') {
    if (path.back() != '/') path.push_back('/');
    *out = path;
    return path.size() <= 254;
  }
  // Only leading ".." components climb; later ones stay and Plain refuses them. From "/vm/#1/",
  // "../#2/a" gives "/vm/#2/a/".
  while (path.compare(0, 2, "..") == 0 && (path.size() == 2 || path[2] == '/')) {
    if (b == "/" || b.empty()) return false;
    b.pop_back();
    b.erase(b.rfind('/') + 1);
    path.erase(0, path.size() == 2 ? 2 : 3);
  }
  *out = b;
  if (!out->empty() && out->back() != '/') out->push_back('/');
  *out += path;
  if (!out->empty() && out->back() != '/') out->push_back('/');
  return out->size() <= 254;
}

// Whether every component of an absolute node path is one the tree models:
// a plain name or an array element, no empty, "." or ".." component.
inline bool Plain(const std::string &path) {
  if (path.empty() || path[0] != '/' || path.back() != '/') return false;
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    std::string c = path.substr(start, end - start);
    if (c.empty()) return false;
    for (char ch : c) {
      if (!(islower(static_cast<unsigned char>(ch)) || isdigit(static_cast<unsigned char>(ch)) ||
            ch == '_' || ch == '#')) {
        return false;
      }
    }
    // A '#' may only open a component, so "##1" is refused as well.
    if (c.find('#', 1) != std::string::npos) return false;
    start = end + 1;
  }
  return true;
}

// One evaluation; visits as the library counts them.
class Evaluator {
 public:
  Evaluator(const Tree &tree, int budget) : t_(tree), budget_(budget) {}
  // Never reset, so one Evaluator stands for one execution.
  int visits = 0;

  // The matches of a search from base, collected.
  Outcome Search(const std::string &base, const std::string &path, const Cond *cond,
                 std::vector<std::string> *matches, bool *found) {
    if (!Charge()) return STOPPED;
    std::string joined;
    if (!Join(base, path, &joined) || joined == "/") return UNKNOWN;
    // Only the parent decides what is listed: "/vm/#/" gives "/vm/", and the last component is not
    // looked at.
    std::string parent = joined.substr(0, joined.rfind('/', joined.size() - 2) + 1);
    if (!Plain(parent)) return UNKNOWN;
    auto arr = t_.arrays.find(parent);
    static const std::vector<std::string> kNone;
    const std::vector<std::string> *children = &kNone;
    if (arr != t_.arrays.end()) {
      children = &arr->second;
    } else {
      // A declared node with nothing below it has no elements to test.
      if (t_.schema.count(SchemaForm(parent)) == 0) return UNKNOWN;
      // Keys are sorted, so if any key starts with parent, this is the first such key. A value at
      // parent itself counts too.
      auto below = t_.values.lower_bound(parent);
      if (below != t_.values.end() && below->first.compare(0, parent.size(), parent) == 0) {
        return UNKNOWN;
      }
    }
    *found = false;
    for (const std::string &child : *children) {
      if (!Charge()) return STOPPED;
      std::string element = parent + child + "/";
      bool holds = false;
      Outcome o = Eval(element, cond, &holds);
      if (o != DONE) return o;
      if (holds) {
        *found = true;
        // Without a list, the first match settles the answer. Going on would count more visits
        // than the library.
        if (matches == nullptr) return DONE;
        matches->push_back(element);
      }
    }
    return DONE;
  }

  // A value read relative to an element, as a tuple value is.
  Outcome Read(const std::string &element, const std::string &path, std::string *value,
               bool *set) {
    std::string node;
    if (!Join(element, path, &node) || !Plain(node)) return UNKNOWN;
    // An undeclared node is unknown, while a declared one without a value reads as empty with set
    // false.
    if (t_.schema.count(SchemaForm(node)) == 0) return UNKNOWN;
    auto v = t_.values.find(node);
    *set = v != t_.values.end();
    *value = *set ? v->second : "";
    return DONE;
  }

  // The refused charge is counted too: with a budget of 3, the fourth call returns false and
  // leaves visits at 4.
  bool Charge() { return ++visits <= budget_; }

 private:
  Outcome Value(const std::string &element, const Operand &o, std::string *out) {
    if (!o.isPath) {
      *out = o.text;
      return DONE;
    }
    // Charged before the path is resolved; literals cost nothing.
    if (!Charge()) return STOPPED;
    bool set = false;
    return Read(element, o.text, out, &set);
  }

  Outcome Eval(const std::string &element, const Cond *c, bool *holds) {
    if (c == nullptr) {
      *holds = true;
      return DONE;
    }
    Outcome o = DONE;
    switch (c->kind) {
      case Cond::COMPARE: {
        std::string a, b;
        // Both sides are read, left first, before comparing, so two paths cost two visits.
        if ((o = Value(element, c->lhs, &a)) != DONE) return o;
        if ((o = Value(element, c->rhs, &b)) != DONE) return o;
        if (c->op == "=") {
          *holds = a == b;
        } else if (c->op == "!=") {
          *holds = a != b;
        } else {
          // Ordering is numeric, equality textual: "01" and "1" are unequal, yet neither is less.
          // Text without a leading number counts as 0.
          long x = strtol(a.c_str(), nullptr, 10);
          long y = strtol(b.c_str(), nullptr, 10);
          *holds = c->op == "<" ? x < y : x > y;
        }
        break;
      }
      case Cond::LOGICAL: {
        if ((o = Eval(element, c->left.get(), holds)) != DONE) return o;
        // The right side runs only if the left leaves the answer open: true for and, false for or.
        // A skipped side costs no visits.
        if (*holds != c->isOr && (o = Eval(element, c->right.get(), holds)) != DONE) return o;
        break;
      }
      case Cond::EXISTS: {
        if ((o = Search(element, c->path, c->inner.get(), nullptr, holds)) != DONE) return o;
        break;
      }
    }
    if (c->negated) *holds = !*holds;
    return DONE;
  }

  const Tree &t_;
  int budget_;
};

}  // namespace queryref
