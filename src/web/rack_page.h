#pragma once
// corvane-dio panel's page: its HTML, CSS and JavaScript (page/rack.*), built into the program.

#include <vector>

#include "web/server.h"

namespace web {

std::vector<Asset> rackPageAssets();

}  // namespace web
