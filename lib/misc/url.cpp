/*
 * Assembles the address of a help page from a fixed table of topic ids and a small array of
 * parameter values. InfoUrl_SetParam keeps its own copies in that array, process-wide, until they
 * are replaced or cleared. InfoUrl_Build looks up the topic and appends, in escaped form, the
 * values its row asks for.
 */
#include "misc/url.h"

#include <cstdlib>
#include <cstring>

#include "misc/str.h"

namespace {

// The product's web site; every information page lives under "/info".
constexpr const char kInfoUrlBase[] = "http://www.pellor.com";

// Must stay one above the highest INFOURL_PARAM_ value, since those values index both arrays
// below.
constexpr int kInfoUrlSlots = 3;  // slot 0 is unused
constexpr size_t kInfoUrlEscapeSize = 1024;

const char *const kInfoUrlParamNames[kInfoUrlSlots] = {nullptr, "logFile", "coreLocation"};
char *infoUrlParamValues[kInfoUrlSlots];

struct InfoUrlRow {
  uint32_t id;
  // Topic 8 has 0x6, binary 110, which selects slots 1 and 2.
  uint32_t paramMask;  // bit n: parameter slot n
};

// Help topics with an information page. Only the crash topic (8) wants the
// log and core locations.
const InfoUrlRow kInfoUrlTable[35] = {
    {1, 0},   {2, 0},   {3, 0},   {4, 0},   {5, 0},   {6, 0},   {7, 0},
    {8, 0x6}, {9, 0},   {10, 0},  {11, 0},  {12, 0},  {13, 0},  {14, 0},
    {15, 0},  {16, 0},  {17, 0},  {18, 0},  {19, 0},  {20, 0},  {21, 0},
    {22, 0},  {23, 0},  {24, 0},  {25, 0},  {26, 0},  {27, 0},  {28, 0},
    {29, 0},  {30, 0},  {31, 0},  {32, 0},  {33, 0},  {34, 0},  {35, 0},
};

}  // namespace

void InfoUrl_SetParam(int slot, const char *value) {
  ASSERT(slot > 0 && slot < kInfoUrlSlots);
  // The old copy goes before the new one is made, so value must not point into the text stored in
  // this slot.
  free(infoUrlParamValues[slot]);
  infoUrlParamValues[slot] = value != nullptr ? UTIL_SAFE_STRDUP(value) : nullptr;
}

void InfoUrl_ClearParams() {
  for (int i = 0; i < kInfoUrlSlots; i++) {
    free(infoUrlParamValues[i]);
    infoUrlParamValues[i] = nullptr;
  }
}

void InfoUrl_Escape(const char *text, char *out, size_t size) {
  static const char hex[] = "0123456789abcdef";
  if (size == 0) {
    return;
  }
  // At most size - 4 characters, so that a "%xx" never needs to be cut.
  size_t limit = size > 4 ? size - 4 : 0;
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9');
    size_t width = plain ? 1 : 3;
    // Stops before a character that would not fit whole. With size 8 the limit is 4, so "a b"
    // becomes "a%20" and the "b" is dropped; sizes up to 4 give an empty text.
    if (n + width > limit) {
      break;
    }
    if (plain) {
      out[n++] = static_cast<char>(*p);
    } else {
      out[n++] = '%';
      out[n++] = hex[*p >> 4];
      out[n++] = hex[*p & 0xF];
    }
  }
  out[n] = '\0';
}

char *InfoUrl_Build(uint32_t id, bool withParams) {
  if (id == 0) {
    return nullptr;
  }
  const InfoUrlRow *row = nullptr;
  for (const InfoUrlRow &r : kInfoUrlTable) {
    if (r.id == id) {
      row = &r;
      break;
    }
  }
  if (row == nullptr) {
    return nullptr;
  }

  char *url = Str_AllocFormat(nullptr, "%s/info?id=%u", kInfoUrlBase, id);
  if (url == nullptr || !withParams) {
    return url;
  }
  for (int slot = 1; slot < kInfoUrlSlots; slot++) {
    // A slot is added only if the topic wants it and a value has been set.
    if ((row->paramMask & (1u << slot)) == 0 || infoUrlParamValues[slot] == nullptr) {
      continue;
    }
    char name[kInfoUrlEscapeSize];
    char value[kInfoUrlEscapeSize];
    InfoUrl_Escape(kInfoUrlParamNames[slot], name, sizeof name);
    InfoUrl_Escape(infoUrlParamValues[slot], value, sizeof value);
    // The old address is an input to the new one, so it is freed only afterwards. If memory runs
    // out here the result is null, not the shorter address.
    char *longer = Str_AllocFormat(nullptr, "%1$s&%2$s=%3$s", url, name, value);
    free(url);
    if (longer == nullptr) {
      return nullptr;
    }
    url = longer;
  }
  return url;
}
