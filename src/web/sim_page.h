#pragma once
// corvane-dio-sim's panel page: its HTML, CSS and JavaScript (page/sim.*), built into the program.

#include <vector>

#include "web/server.h"

namespace web {

std::vector<Asset> simPageAssets();

}  // namespace web
