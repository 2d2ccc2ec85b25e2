/*
 * Turns query text into a condition tree and evaluates that tree against the elements of a
 * database array. VmdbQuery_Parse feeds a Tokenizer to a recursive parser and stores the path and
 * tree in the query only once parsing has succeeded. VmdbQuery_Exec then runs VmdbQuerySearch,
 * which makes one element at a time the context's current path, so that relative paths in the
 * condition read from that element. Search and evaluation call each other for EXISTS and share one
 * Run, whose visit count bounds the total work. Matches are kept in the query as strings, and
 * VmdbQuery_NextMatch hands them out through a cursor that each execution resets.
 */
#include "vmdb/vmdbquery.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "runtime/log.h"

namespace {

// VmdbQueryEvalCond and VmdbQuery_Print name the first two kinds and treat the rest as EXISTS in
// their default branch, so a new kind needs its own case in both.
enum CondKind { COND_LOGICAL = 0, COND_COMPARE = 1, COND_EXISTS = 2 };
// The values index the operator texts in VmdbQuery_Print, so the order here and there must stay
// the same.
enum CompareOp { OP_EQ = 0, OP_LT = 1, OP_GT = 2, OP_NE = 3 };
enum Connective { CONN_AND = 0, CONN_OR = 1 };

// With isPath set, text is a database path whose leading '$' is already removed; otherwise it is
// the literal to compare.
struct Operand {
  bool isPath = false;
  std::string text;
};

}  // namespace

// One node of the condition tree; kind decides which of the field groups below mean anything. A
// node owns its children, so deleting the root frees the tree, and the parser's nesting limit
// bounds the recursion over it.
struct VmdbQueryCond {
  int kind = COND_COMPARE;
  // Inverts the node's finished result, whatever its kind; set by NOT.
  bool negated = false;
  // logical
  std::unique_ptr<VmdbQueryCond> left;
  std::unique_ptr<VmdbQueryCond> right;
  int connective = CONN_AND;
  // comparison
  int op = OP_EQ;
  Operand lhs;
  Operand rhs;
  // exists
  std::string path;
  // Evaluated with each element of the array at path as the current path, not with the element the
  // EXISTS itself is tested on.
  std::unique_ptr<VmdbQueryCond> cond;
};

// A query can be executed many times after one successful parse; matches, cursor and visits
// describe the last execution only.
struct VmdbQuery {
  bool parsed = false;
  std::string fromPath;
  std::unique_ptr<VmdbQueryCond> cond;
  std::vector<std::string> matches;
  // Index of the next match to hand out; equal to matches.size() when the list is used up.
  size_t cursor = 0;
  int visits = 0;
};

namespace {

typedef std::unique_ptr<VmdbQueryCond> CondPtr;

enum TokenKind { TOK_WORD, TOK_QUOTED, TOK_LPAREN, TOK_RPAREN, TOK_OPERATOR };

struct Token {
  TokenKind kind = TOK_WORD;
  std::string text;
  // Offset of the token's first character, the opening quote for quoted text, so that errors can
  // point at it.
  int position = 0;
};

// Token results: a token, the end of the text, or a failure already
// written into the parse report.
enum TokenResult { TOKEN_OK, TOKEN_END, TOKEN_ERROR };

// The reading position plus the parser's nesting counters, which travel here because each
// recursive parse call receives the same Tokenizer. There is room for one pushed-back token.
struct Tokenizer {
  std::string text;
  size_t cursor = 0;
  bool havePushed = false;
  Token pushed;
  // Must point at a report before the first token is read, since Fail writes through it unchecked.
  VmdbQueryParseError *err = nullptr;
  int depth = 0;
  int existsDepth = 0;

  // The last call wins: a later failure replaces an earlier report.
  void Fail(int code, int position) {
    err->code = code;
    err->position = position;
  }
};

// A '!' counts only with '=' behind it, so a!b is one word while a!=b splits into three tokens.
// The index i must lie inside the text.
bool IsOperatorStart(const std::string &s, size_t i) {
  char c = s[i];
  return c == '<' || c == '=' || c == '>' || (c == '!' && i + 1 < s.size() && s[i + 1] == '=');
}

// Returns 0 for an unknown escape, which VmdbQueryNextToken then uses as the end of the text.
char EscapedChar(char c) {
  switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case 'a': return 7;
    case 'b': return 8;
    case 'f': return 12;
    case 'n': return 10;
    case 'r': return 13;
    case 't': return 9;
    case 'v': return 11;
    default: return 0;
  }
}

// Yields a pushed-back token first, then reads from the cursor. Blanks are optional around
// operators and parentheses: $power="on" gives the word $power, the operator = and the quoted text
// on. The token is meaningful only with TOKEN_OK.
TokenResult VmdbQueryNextToken(Tokenizer *tz, Token *tok) {
  if (tz->havePushed) {
    tz->havePushed = false;
    *tok = std::move(tz->pushed);
    return TOKEN_OK;
  }
  const std::string &s = tz->text;
  while (tz->cursor < s.size() && isspace(static_cast<unsigned char>(s[tz->cursor]))) {
    tz->cursor++;
  }
  if (tz->cursor >= s.size()) return TOKEN_END;
  size_t start = tz->cursor;
  tok->position = static_cast<int>(start);
  tok->text.clear();
  char c = s[start];
  if (c == '"') {
    size_t i = start + 1;
    std::string out;
    while (i < s.size() && s[i] != '"') {
      // A backslash consumes the following character too, so an escaped quote does not end the
      // string. A backslash that is the last character of the text is copied, and the string then
      // counts as unclosed.
      if (s[i] == '\\' && i + 1 < s.size()) {
        out.push_back(EscapedChar(s[i + 1]));
        i += 2;
      } else {
        out.push_back(s[i]);
        i++;
      }
    }
    if (i >= s.size()) {
      tz->Fail(VMDB_QUERY_ERR_QUOTE, static_cast<int>(s.size()));
      tz->cursor = s.size();
      return TOKEN_ERROR;
    }
    // An unknown escape ends the text there, as a C string would.
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    tok->kind = TOK_QUOTED;
    tok->text = std::move(out);
    tz->cursor = i + 1;
    return TOKEN_OK;
  }
  if (c == '(' || c == ')') {
    tok->kind = c == '(' ? TOK_LPAREN : TOK_RPAREN;
    tok->text.assign(1, c);
    tz->cursor = start + 1;
    return TOKEN_OK;
  }
  if (IsOperatorStart(s, start)) {
    size_t len = c == '!' ? 2 : 1;
    tok->kind = TOK_OPERATOR;
    tok->text = s.substr(start, len);
    tz->cursor = start + len;
    return TOKEN_OK;
  }
  // The character at start is neither a blank, a parenthesis nor an operator, so the word has at
  // least one character and the cursor always advances. A quote in the middle of a word is part of
  // it.
  size_t i = start;
  while (i < s.size() && !isspace(static_cast<unsigned char>(s[i])) && s[i] != '(' &&
         s[i] != ')' && !IsOperatorStart(s, i)) {
    i++;
  }
  tok->kind = TOK_WORD;
  tok->text = s.substr(start, i - start);
  tz->cursor = i;
  return TOKEN_OK;
}

// The slot holds one token, so a second push before the next read would lose the first.
void VmdbQueryPushBack(Tokenizer *tz, Token tok) {
  tz->havePushed = true;
  tz->pushed = std::move(tok);
}

// Quoted text is never a keyword or connective: "and" in quotes is an ordinary operand.
bool WordIs(const Token &tok, const char *word) {
  return tok.kind == TOK_WORD && strcasecmp(tok.text.c_str(), word) == 0;
}

bool IsKeyword(const Token &tok) {
  return WordIs(tok, "SELECT") || WordIs(tok, "FROM") || WordIs(tok, "WHERE") ||
         WordIs(tok, "EXISTS");
}

// Operators are one character except !=, so in "$a <= 1" the operator is < and the = is refused as
// the right operand with VMDB_QUERY_ERR_OPERAND.
int OperatorOf(const Token &tok) {
  if (tok.kind != TOK_OPERATOR) return -1;
  if (tok.text == "=") return OP_EQ;
  if (tok.text == "<") return OP_LT;
  if (tok.text == ">") return OP_GT;
  if (tok.text == "!=") return OP_NE;
  return -1;
}

// Tells two mistakes apart: where FROM is expected, "foo" gives VMDB_QUERY_ERR_NO_KEYWORD and
// "WHERE" gives VMDB_QUERY_ERR_WRONG_KEYWORD.
bool VmdbQueryExpectKeyword(Tokenizer *tz, const char *keyword) {
  Token tok;
  TokenResult r = VmdbQueryNextToken(tz, &tok);
  if (r == TOKEN_ERROR) return false;
  if (r == TOKEN_END) {
    tz->Fail(VMDB_QUERY_ERR_NO_KEYWORD, static_cast<int>(tz->text.size()));
    return false;
  }
  if (!IsKeyword(tok)) {
    tz->Fail(VMDB_QUERY_ERR_NO_KEYWORD, tok.position);
    return false;
  }
  if (!WordIs(tok, keyword)) {
    tz->Fail(VMDB_QUERY_ERR_WRONG_KEYWORD, tok.position);
    return false;
  }
  return true;
}

// Leaves the text unchanged when it returns false.
bool StripDollar(std::string *text) {
  if (text->empty() || (*text)[0] != '$') return false;
  text->erase(0, 1);
  return true;
}

CondPtr VmdbQueryParseCond(Tokenizer *tz, bool *ok);

// Parses a nested condition one level deeper; false past the nesting limit.
CondPtr ParseNested(Tokenizer *tz, int position, bool *ok) {
  // The outermost condition runs at depth 0, so VMDB_QUERY_MAX_DEPTH nested levels parse and the
  // next one fails.
  if (tz->depth >= VMDB_QUERY_MAX_DEPTH) {
    tz->Fail(VMDB_QUERY_ERR_LIMIT, position);
    *ok = false;
    return nullptr;
  }
  tz->depth++;
  CondPtr cond = VmdbQueryParseCond(tz, ok);
  tz->depth--;
  return cond;
}

// Reads tokens until the text or the enclosing parenthesis ends, keeping the condition built so
// far in node. *ok is true only on those two exits; each failure returns null with *ok false.
// Nested calls share the flag and leave it true on success, which is why each branch clears it
// again before continuing.
CondPtr VmdbQueryParseCond(Tokenizer *tz, bool *ok) {
  CondPtr node;
  *ok = false;
  for (;;) {
    Token tok;
    TokenResult r = VmdbQueryNextToken(tz, &tok);
    if (r == TOKEN_ERROR) return nullptr;
    if (r == TOKEN_END) {
      if (!node) {
        tz->Fail(VMDB_QUERY_ERR_OPERAND, static_cast<int>(tz->text.size()));
        return nullptr;
      }
      *ok = true;
      return node;
    }
    if (tok.kind == TOK_RPAREN) {
      if (!node) {
        tz->Fail(VMDB_QUERY_ERR_OPERAND, tok.position);
        return nullptr;
      }
      // The ')' belongs to the level that opened it. In "( $a = 1 and $b = 2 )" the right side of
      // the "and" reads it and puts it back, the level holding the "and" does the same, and the
      // parenthesis branch finally consumes it.
      VmdbQueryPushBack(tz, std::move(tok));
      *ok = true;
      return node;
    }
    if (tok.kind == TOK_LPAREN) {
      CondPtr inner = ParseNested(tz, tok.position, ok);
      if (!*ok) return nullptr;
      Token close;
      r = VmdbQueryNextToken(tz, &close);
      if (r == TOKEN_ERROR) return nullptr;
      if (r == TOKEN_END || close.kind != TOK_RPAREN) {
        tz->Fail(VMDB_QUERY_ERR_PAREN,
                 r == TOKEN_END ? static_cast<int>(tz->text.size()) : close.position);
        *ok = false;
        return nullptr;
      }
      *ok = false;
      node = std::move(inner);
      continue;
    }
    if (WordIs(tok, "and") || WordIs(tok, "or")) {
      if (!node) {
        tz->Fail(VMDB_QUERY_ERR_CONNECTIVE, tok.position);
        return nullptr;
      }
      // The right side takes everything up to the closing parenthesis or the end, so there is no
      // precedence between the connectives: "$a = 1 and $b = 2 or $c = 3" means a and (b or c).
      // Parentheses group otherwise.
      CondPtr right = ParseNested(tz, tok.position, ok);
      if (!*ok) return nullptr;
      *ok = false;
      CondPtr logical(new (std::nothrow) VmdbQueryCond);
      if (!logical) return nullptr;
      logical->kind = COND_LOGICAL;
      logical->connective = WordIs(tok, "and") ? CONN_AND : CONN_OR;
      logical->left = std::move(node);
      logical->right = std::move(right);
      node = std::move(logical);
      continue;
    }
    if (WordIs(tok, "not")) {
      if (node) {
        tz->Fail(VMDB_QUERY_ERR_CONNECTIVE, tok.position);
        return nullptr;
      }
      CondPtr inner = ParseNested(tz, tok.position, ok);
      if (!*ok) return nullptr;
      *ok = false;
      // NOT covers the whole rest of its level: "not $a = 1 and $b = 2" negates the conjunction.
      // Toggling instead of setting lets a double NOT cancel out.
      inner->negated = !inner->negated;
      node = std::move(inner);
      continue;
    }
    if (IsKeyword(tok)) {
      if (!WordIs(tok, "EXISTS")) {
        tz->Fail(VMDB_QUERY_ERR_WRONG_KEYWORD, tok.position);
        return nullptr;
      }
      // Counts only EXISTS conditions that enclose this one; two that stand side by side in their
      // own parentheses do not add up.
      if (tz->existsDepth >= VMDB_QUERY_MAX_EXISTS_DEPTH) {
        tz->Fail(VMDB_QUERY_ERR_LIMIT, tok.position);
        return nullptr;
      }
      Token pathTok;
      r = VmdbQueryNextToken(tz, &pathTok);
      if (r == TOKEN_ERROR) return nullptr;
      if (r == TOKEN_END || !StripDollar(&pathTok.text)) {
        tz->Fail(VMDB_QUERY_ERR_NO_DOLLAR,
                 r == TOKEN_END ? static_cast<int>(tz->text.size()) : pathTok.position);
        return nullptr;
      }
      if (!VmdbQueryExpectKeyword(tz, "WHERE")) return nullptr;
      tz->existsDepth++;
      CondPtr inner = ParseNested(tz, tok.position, ok);
      tz->existsDepth--;
      if (!*ok) return nullptr;
      *ok = false;
      CondPtr exists(new (std::nothrow) VmdbQueryCond);
      if (!exists) return nullptr;
      exists->kind = COND_EXISTS;
      exists->path = std::move(pathTok.text);
      exists->cond = std::move(inner);
      node = std::move(exists);
      continue;
    }
    // A comparison: $path op operand.
    if (tok.kind == TOK_LPAREN || tok.kind == TOK_OPERATOR || !StripDollar(&tok.text)) {
      tz->Fail(VMDB_QUERY_ERR_OPERAND, tok.position);
      return nullptr;
    }
    Token opTok;
    r = VmdbQueryNextToken(tz, &opTok);
    if (r == TOKEN_ERROR) return nullptr;
    int op = r == TOKEN_OK ? OperatorOf(opTok) : -1;
    if (op < 0) {
      tz->Fail(VMDB_QUERY_ERR_NO_KEYWORD,
               r == TOKEN_END ? static_cast<int>(tz->text.size()) : opTok.position);
      return nullptr;
    }
    Token rhsTok;
    r = VmdbQueryNextToken(tz, &rhsTok);
    if (r == TOKEN_ERROR) return nullptr;
    if (r == TOKEN_END || rhsTok.kind == TOK_LPAREN || rhsTok.kind == TOK_RPAREN ||
        rhsTok.kind == TOK_OPERATOR) {
      tz->Fail(VMDB_QUERY_ERR_OPERAND,
               r == TOKEN_END ? static_cast<int>(tz->text.size()) : rhsTok.position);
      return nullptr;
    }
    CondPtr cmp(new (std::nothrow) VmdbQueryCond);
    if (!cmp) return nullptr;
    cmp->kind = COND_COMPARE;
    cmp->op = op;
    cmp->lhs.isPath = true;
    cmp->lhs.text = std::move(tok.text);
    // Quoted or not, a right side that begins with '$' names a path.
    cmp->rhs.isPath = StripDollar(&rhsTok.text);
    cmp->rhs.text = std::move(rhsTok.text);
    node = std::move(cmp);
  }
}

/*
 * Execution.
 */

// One execution: the context, the failure report and the work done so far.
struct Run {
  // The context is borrowed; its current path changes during the run and is put back by each
  // search.
  VmdbCtx *ctx;
  VmdbQueryExecError *err;
  // Borrowed from the query and reported when the budget runs out, even if that happens inside a
  // nested EXISTS.
  const char *fromPath;
  int visits = 0;
};

// A null err is accepted, so callers need not test it; a path too long for the report is cut.
void ReportExec(VmdbQueryExecError *err, int kind, const char *path) {
  if (err == nullptr) return;
  err->kind = kind;
  snprintf(err->path, sizeof err->path, "%s", path);
}

// Counts one visit; VMDB_E_TIMEOUT once the budget is spent.
VmdbResult Charge(Run *run) {
  // Visit number VMDB_QUERY_MAX_VISITS still passes and the next fails. The counter is never reset
  // within a run, so nested searches draw on the same budget.
  if (++run->visits <= VMDB_QUERY_MAX_VISITS) return VMDB_S_OK;
  ReportExec(run->err, VMDB_QUERY_EXEC_BUDGET, run->fromPath);
  return VMDB_E_TIMEOUT;
}

VmdbResult VmdbQuerySearch(Run *run, const std::string &path, const VmdbQueryCond *cond,
                           std::vector<std::string> *matches);

// The operand's value: its text, or the value read at its path relative to
// the current element (unset reads as the empty string).
VmdbResult OperandValue(Run *run, const Operand &operand, std::string *out) {
  if (!operand.isPath) {
    *out = operand.text;
    return VMDB_S_OK;
  }
  VmdbResult ret = Charge(run);
  if (ret < 0) return ret;
  char *value = nullptr;
  ret = Vmdb_GetAlloc(run->ctx, nullptr, operand.text.c_str(), &value);
  if (ret < 0) {
    ReportExec(run->err, VMDB_QUERY_EXEC_READ, operand.text.c_str());
    // Runs on failure as well, in case a buffer was handed out; value starts as null, which free
    // accepts.
    free(value);
    return ret;
  }
  out->assign(value != nullptr ? value : "");
  free(value);
  return VMDB_S_OK;
}

// 1 true, 0 false, or a negative failure.
VmdbResult VmdbQueryEvalCond(Run *run, const VmdbQueryCond *cond) {
  // No condition means that each element matches.
  if (cond == nullptr) return 1;
  VmdbResult result = 0;
  switch (cond->kind) {
    case COND_COMPARE: {
      std::string a;
      std::string b;
      VmdbResult ret = OperandValue(run, cond->lhs, &a);
      if (ret < 0) return ret;
      ret = OperandValue(run, cond->rhs, &b);
      if (ret < 0) return ret;
      switch (cond->op) {
        // Equality compares text, so "01" and "1" differ, while < and > compare numbers read by
        // strtol: "9" < "10" holds, and text without leading digits counts as 0.
        case OP_EQ: result = strcmp(a.c_str(), b.c_str()) == 0; break;
        case OP_NE: result = strcmp(a.c_str(), b.c_str()) != 0; break;
        case OP_LT: result = strtol(a.c_str(), nullptr, 10) < strtol(b.c_str(), nullptr, 10); break;
        default: result = strtol(a.c_str(), nullptr, 10) > strtol(b.c_str(), nullptr, 10); break;
      }
      break;
    }
    case COND_LOGICAL: {
      VmdbResult left = VmdbQueryEvalCond(run, cond->left.get());
      if (left < 0) return left;
      // The left side alone decides an OR that is already true or an AND that is already false;
      // the right side is then neither read nor charged to the budget.
      if (cond->connective == CONN_OR ? left != 0 : left == 0) {
        result = left;
      } else {
        result = VmdbQueryEvalCond(run, cond->right.get());
        if (result < 0) return result;
      }
      break;
    }
    default: {
      // Without a match list the search stops at the first hit and returns 1 or 0. It also
      // restores the current path, so that operands evaluated afterwards still read from this
      // element.
      result = VmdbQuerySearch(run, cond->path, cond->cond.get(), nullptr);
      if (result < 0) return result;
      break;
    }
  }
  // Failures have returned by now, so result is 0 or 1; negating a failure code would turn it into
  // a plain false.
  return cond->negated ? !result : result;
}

// Walks the elements of the array that path names. Collecting, appends each
// element that satisfies cond and returns 0; otherwise returns 1 at the
// first such element, 0 when there is none. Negative on failure.
VmdbResult VmdbQuerySearch(Run *run, const std::string &path, const VmdbQueryCond *cond,
                           std::vector<std::string> *matches) {
  VmdbCtx *ctx = run->ctx;
  if (matches != nullptr) matches->clear();
  VmdbResult ret = Charge(run);
  if (ret < 0) return ret;
  // Kept for the restore at the end, and as the starting point of a relative path. Each nested
  // EXISTS holds its own set of these buffers on the stack.
  char saved[VMDB_PATH_BUF_SIZE];
  ret = Vmdb_GetCurrentPath(ctx, saved);
  if (ret < 0) {
    ReportExec(run->err, VMDB_QUERY_EXEC_CURRENT_PATH, path.c_str());
    return ret;
  }
  char joined[VMDB_PATH_BUF_SIZE];
  char parent[VMDB_PATH_BUF_SIZE];
  ret = VmdbPath_Join(saved, path.c_str(), joined);
  // The last component of the path is dropped, because the elements are walked as children of its
  // parent.
  if (ret >= 0) ret = VmdbPath_Parent(joined, parent);
  if (ret >= 0) ret = Vmdb_SetCurrentPath(ctx, parent);
  if (ret < 0) {
    ReportExec(run->err, VMDB_QUERY_EXEC_SEARCH_PATH, path.c_str());
    return ret;
  }
  VmdbResult found = 0;
  char child[VMDB_PATH_BUF_SIZE];
  char element[VMDB_PATH_BUF_SIZE];
  // The starting value of the walk; from here on child is both the previous element given to
  // Vmdb_ChildNext and the next one received.
  strcpy(child, "#");
  for (;;) {
    ret = Vmdb_ChildNext(ctx, child, child);
    // Running out of children is the normal end, whether it comes as a positive code or as
    // VMDB_E_NOT_FOUND; other negative codes fail the search.
    if (ret != VMDB_S_OK) {
      if (ret < 0 && ret != VMDB_E_NOT_FOUND) goto restore;
      ret = 0;
      break;
    }
    ret = Charge(run);
    if (ret < 0) goto restore;
    // child is relative to parent, so the current path must be parent here and when the next child
    // is fetched.
    ret = Vmdb_SetCurrentPath(ctx, child);
    if (ret < 0) {
      ReportExec(run->err, VMDB_QUERY_EXEC_CURRENT_PATH, child);
      goto restore;
    }
    ret = VmdbQueryEvalCond(run, cond);
    if (ret < 0) goto restore;
    if (ret > 0) {
      if (matches == nullptr) {
        found = 1;
        ret = 0;
        goto restore;
      }
      // The element is recorded by its resolved path, so that it stays meaningful after the
      // current path has moved on.
      if (Vmdb_GetCurrentPath(ctx, element) >= 0 && Vmdb_ResolvePath(ctx, element, element) >= 0) {
        try {
          matches->emplace_back(element);
        } catch (const std::bad_alloc &) {
          // A match that cannot be copied is left out.
        }
      }
    }
    ret = Vmdb_SetCurrentPath(ctx, parent);
    if (ret < 0) {
      ReportExec(run->err, VMDB_QUERY_EXEC_CURRENT_PATH, parent);
      goto restore;
    }
  }
restore : {
  // Reached on success and failure alike once the current path has been moved. An earlier failure
  // keeps its code and report; a failed restore is reported only when nothing else went wrong.
  VmdbResult back = Vmdb_SetCurrentPath(ctx, saved);
  if (back < 0 && ret >= 0) {
    ReportExec(run->err, VMDB_QUERY_EXEC_CURRENT_PATH, saved);
    return back;
  }
}
  return ret < 0 ? ret : found;
}

void PrintOperand(const Operand &o) { Log_Printf("%s ", o.text.c_str()); }

}  // namespace

VmdbQuery *VmdbQuery_New() { return new (std::nothrow) VmdbQuery; }

// The query is written only after success, so a failed parse leaves a previously parsed condition
// in force. A null query or text returns -1 without touching err.
int VmdbQuery_Parse(VmdbQuery *query, const char *text, VmdbQueryParseError *err) {
  VmdbQueryParseError scratch{};
  if (err == nullptr) err = &scratch;
  if (query == nullptr || text == nullptr) return -1;
  Tokenizer tz;
  tz.err = err;
  // Looks at no more than one character past the limit, so an overlong text is refused without
  // being read to its end.
  size_t len = strnlen(text, VMDB_QUERY_MAX_LENGTH + 1);
  if (len > static_cast<size_t>(VMDB_QUERY_MAX_LENGTH)) {
    tz.Fail(VMDB_QUERY_ERR_LIMIT, VMDB_QUERY_MAX_LENGTH);
    return -1;
  }
  try {
    tz.text.assign(text, len);
    if (!VmdbQueryExpectKeyword(&tz, "SELECT") || !VmdbQueryExpectKeyword(&tz, "FROM")) {
      return -1;
    }
    Token pathTok;
    TokenResult r = VmdbQueryNextToken(&tz, &pathTok);
    if (r == TOKEN_ERROR) return -1;
    if (r == TOKEN_END) {
      tz.Fail(VMDB_QUERY_ERR_NO_DOLLAR, static_cast<int>(len));
      return -1;
    }
    // Reported, but the path is taken as written.
    if (!StripDollar(&pathTok.text)) tz.Fail(VMDB_QUERY_ERR_NO_DOLLAR, pathTok.position);
    if (!VmdbQueryExpectKeyword(&tz, "WHERE")) return -1;
    bool ok = false;
    CondPtr cond = VmdbQueryParseCond(&tz, &ok);
    if (!ok) return -1;
    query->fromPath = std::move(pathTok.text);
    query->cond = std::move(cond);
    query->parsed = true;
    return 0;
  } catch (const std::bad_alloc &) {
    return -1;
  }
}

VmdbResult VmdbQuery_Exec(VmdbQuery *query, VmdbCtx *ctx, VmdbQueryExecError *err) {
  if (query == nullptr || !query->parsed) return VMDB_E_INVALID_ARG;
  query->matches.clear();
  query->cursor = 0;
  Run run{ctx, err, query->fromPath.c_str()};
  VmdbResult ret = VmdbQuerySearch(&run, query->fromPath, query->cond.get(), &query->matches);
  // Stored before the failure check, so that a run stopped by the budget still tells how much it
  // did.
  query->visits = run.visits;
  if (ret < 0) {
    // A failed execution lists nothing, not the matches found before it.
    query->matches.clear();
    return ret;
  }
  return 0;
}

int VmdbQuery_Visits(const VmdbQuery *query) { return query != nullptr ? query->visits : 0; }

// buf must not be null and needs room for VMDB_PATH_MAX + 1 bytes, even when there is no match.
int VmdbQuery_NextMatch(VmdbQuery *query, char *buf) {
  if (query == nullptr || query->cursor >= query->matches.size()) {
    buf[0] = '\0';
    return 1;
  }
  snprintf(buf, VMDB_PATH_MAX + 1, "%s", query->matches[query->cursor++].c_str());
  return 0;
}

void VmdbQuery_Free(VmdbQuery *query) { delete query; }

// The tree stays owned by the query: the pointer ends with VmdbQuery_Free or the next successful
// parse.
const VmdbQueryCond *VmdbQuery_Condition(const VmdbQuery *query) {
  return query != nullptr ? query->cond.get() : nullptr;
}

// Each node is wrapped in its own parentheses, which shows how the parser grouped the text. The
// '$' was removed while parsing, so paths and literals look alike here.
void VmdbQuery_Print(const VmdbQueryCond *cond) {
  if (cond == nullptr) return;
  if (cond->negated) Log_Printf("NOT ");
  Log_Printf("( ");
  switch (cond->kind) {
    case COND_COMPARE: {
      // Indexed by CompareOp.
      static const char *const kOps[] = {" = ", " < ", " > ", " != "};
      PrintOperand(cond->lhs);
      Log_Printf("%s", kOps[cond->op]);
      PrintOperand(cond->rhs);
      break;
    }
    case COND_LOGICAL:
      VmdbQuery_Print(cond->left.get());
      Log_Printf(cond->connective == CONN_AND ? "AND " : "OR ");
      VmdbQuery_Print(cond->right.get());
      break;
    default:
      Log_Printf("EXISTS ");
      Log_Printf("%s ", cond->path.c_str());
      Log_Printf(" WHERE ");
      VmdbQuery_Print(cond->cond.get());
      break;
  }
  Log_Printf(") ");
}
