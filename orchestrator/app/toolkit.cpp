#include "app/toolkit.h"

#include "tools/brain/brain.h"
#include "tools/conversation/conversation.h"
#include "tools/currenttime/currenttime.h"
#include "tools/delegation/delegation.h"
#include "tools/httprequest/httprequest.h"
#include "tools/integrations/integrations.h"
#include "tools/listmodels/listmodels.h"
#include "tools/machine/offers/offers.h"
#include "tools/recall/recall.h"
#include "tools/setmodelstatus/setmodelstatus.h"
#include "tools/skills/skills.h"
#include "tools/toolguide/toolguide.h"

namespace kuv::app {

void AddToolSources(tools::Sources& sources, const tools::Deps& deps,
                    std::function<tools::delegation::BackgroundWork*()> background,
                    tools::conversation::ReadBack look_back) {
  sources.Add(tools::currenttime::NewSource(deps));
  sources.Add(tools::recall::NewSource(deps));
  sources.Add(tools::integrations::NewSource());
  sources.Add(tools::listmodels::NewSource(deps));
  sources.Add(tools::setmodelstatus::NewSource(deps));
  sources.Add(tools::httprequest::NewSource(deps));
  sources.Add(tools::toolguide::NewSource());
  sources.Add(tools::brain::NewSource(deps));
  sources.Add(tools::skills::NewSource(deps));
  sources.Add(tools::conversation::NewSource(std::move(look_back)));
  sources.Add(tools::delegation::NewSource(std::move(background)));
  sources.Add(tools::machine::NewSource(deps));
}

}  // namespace kuv::app
