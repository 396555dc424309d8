#include <curl/curl.h>
#include <sys/stat.h>

#include <string>

#include "client/helper/httpclient/cafolder.h"

namespace kivo::httpclient {

const char* SystemCaFolder() {
  static const std::string folder = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The capath field came with libcurl 7.70; Debian builds name both the
    // bundle and the folder update-ca-certificates fills from the same list.
    if (info == nullptr || info->age < CURLVERSION_SEVENTH || info->version_num < 0x074600 ||
        info->capath == nullptr || *info->capath == '\0') {
      return std::string();
    }
    struct stat st;
    if (::stat(info->capath, &st) != 0 || !S_ISDIR(st.st_mode)) return std::string();
    return std::string(info->capath);
  }();
  return folder.empty() ? nullptr : folder.c_str();
}

}  // namespace kivo::httpclient
