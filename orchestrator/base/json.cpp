// The one instantiation of the JSON type that json.h declares.
#include "base/json.h"

template class nlohmann::basic_json<nlohmann::ordered_map>;
