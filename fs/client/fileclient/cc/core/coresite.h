// Reading core-site.xml: the Hadoop-style configuration file of the C API.
//
// The file is one top-level element; each child element of it is one
// property whatever its tag, its key the text of its first "name" child
// and its value the text of its first "value" child. Other content is
// ignored. Pure functions of the file; any thread.
#ifndef VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CORESITE_H_
#define VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CORESITE_H_

#include <string>
#include <vector>

namespace vorn {
namespace fs {

struct CoreSiteProperty {
  std::string name;   // never empty
  std::string value;  // empty when the property has no value text
};

// $VORN_HOME/hadoop/hadoop-0.20.2/conf/core-site.xml.
std::string CoreSitePath();

// The properties of the file in document order, skipping those without a
// name text. False (and no property) when the file is missing, could not
// be read or is not well-formed XML. *err (may be null): 0 when the file
// was read or is missing, else the errno of why a file that exists could
// not be read.
bool ReadCoreSiteProperties(const std::string& path, std::vector<CoreSiteProperty>* out,
                            int* err = nullptr);

// The value of the first property named `name` (ignoring case), or "".
std::string CoreSiteValue(const std::vector<CoreSiteProperty>& props, const char* name);

}  // namespace fs
}  // namespace vorn

#endif  // VORN_FS_CLIENT_FILECLIENT_CC_FCCLUSTERCONF_CORESITE_H_
