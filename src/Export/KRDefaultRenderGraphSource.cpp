#include "KRSessionRenderer.h"

// Until the session graph factory is in place there is no graph to render.
std::shared_ptr<KRRenderGraphSource> KRDefaultRenderGraphSource() { return nullptr; }
