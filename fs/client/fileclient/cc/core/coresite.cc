#include "fs/client/fileclient/cc/core/coresite.h"

#include <strings.h>
#include <tinyxml.h>

#include "fs/common/settings.h"

namespace vorn {
namespace fs {

namespace {

constexpr char kCoreSiteSuffix[] = "/hadoop/hadoop-0.20.2/conf/core-site.xml";

const char* ChildText(const TiXmlElement* e, const char* tag) {
  const TiXmlElement* c = e->FirstChildElement(tag);
  return c != nullptr ? c->GetText() : nullptr;
}

}  // namespace

std::string CoreSitePath() { return VornHome() + kCoreSiteSuffix; }

bool ReadCoreSiteProperties(const std::string& path, std::vector<CoreSiteProperty>* out) {
  out->clear();
  TiXmlDocument doc(path.c_str());
  if (!doc.LoadFile()) return false;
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
    if (strcasecmp(p.name.c_str(), name) == 0) return p.value;
  }
  return std::string();
}

}  // namespace fs
}  // namespace vorn
