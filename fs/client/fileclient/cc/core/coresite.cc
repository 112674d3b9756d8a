/*
 * Turns core-site.xml into a list of name and value pairs and looks values up in it.
 * ReadCoreSiteProperties loads the bytes itself instead of through TinyXML, so that an open or
 * read error can be told from malformed XML, then walks the parsed tree. CoreSiteValue works on
 * that list alone and does not touch the file.
 */
#include "fs/client/fileclient/cc/core/coresite.h"

#include <strings.h>
#include <tinyxml.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "fs/common/errors.h"
#include "fs/common/settings.h"

namespace vorn {
namespace fs {

namespace {

constexpr char kCoreSiteSuffix[] = "/hadoop/hadoop-0.20.2/conf/core-site.xml";

// The file's bytes, line ends as LF (as the XML reader's own loader makes
// them): 0, or the errno of the open or the read.
int ReadWholeFile(const std::string& path, std::string* text) {
  // Closed also when the text cannot grow (std::bad_alloc).
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "re"), &std::fclose);
  if (f == nullptr) return errno != 0 ? errno : ErrIo;
  char buf[8192];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f.get())) > 0) text->append(buf, n);
  // Taken before the file is closed, since fclose may change errno. ErrIo stands in for an errno
  // of 0, so a failed read cannot look like success.
  const int rc = std::ferror(f.get()) ? (errno != 0 ? errno : ErrIo) : 0;
  f.reset();
  // Rewrites in place, which works because w never passes r: "a\r\nb\rc" becomes "a\nb\nc", six
  // bytes shrinking to five.
  size_t w = 0;
  for (size_t r = 0; r < text->size(); r++) {
    char c = (*text)[r];
    if (c == '\r') {
      if (r + 1 < text->size() && (*text)[r + 1] == '\n') continue;
      c = '\n';
    }
    (*text)[w++] = c;
  }
  text->resize(w);
  return rc;
}

const char* ChildText(const TiXmlElement* e, const char* tag) {
  const TiXmlElement* c = e->FirstChildElement(tag);
  return c != nullptr ? c->GetText() : nullptr;
}

}  // namespace

std::string CoreSitePath() { return VornHome() + kCoreSiteSuffix; }

bool ReadCoreSiteProperties(const std::string& path, std::vector<CoreSiteProperty>* out,
                            int* err) {
  out->clear();
  std::string text;
  const int rc = ReadWholeFile(path, &text);
  // A missing file still makes the call return false, but with *err 0. Malformed XML gives that
  // same pair.
  if (err != nullptr) *err = rc == ErrNoEntry ? 0 : rc;
  if (rc != 0) return false;
  TiXmlDocument doc(path.c_str());
  doc.Parse(text.c_str());
  if (doc.Error()) return false;
  const TiXmlElement* root = doc.FirstChildElement();
  if (root == nullptr) return false;
  for (const TiXmlElement* p = root->FirstChildElement(); p != nullptr;
       p = p->NextSiblingElement()) {
    const char* name = ChildText(p, "name");
    if (name == nullptr || name[0] == '\0') continue;
    const char* value = ChildText(p, "value");
    out->push_back({name, value != nullptr ? value : ""});
  }
  return true;
}

std::string CoreSiteValue(const std::vector<CoreSiteProperty>& props, const char* name) {
  for (const CoreSiteProperty& p : props) {
    // With duplicate names the earliest property in the file wins.
    if (strcasecmp(p.name.c_str(), name) == 0) return p.value;
  }
  return std::string();
}

}  // namespace fs
}  // namespace vorn
