/* jack-registry-prune: frees the JACK registry's slots of servers that are gone
 * (scripts/jack-fixture runs it before starting the tests' server). */
#include "JackRegistry.h"

#include <stdio.h>

int main(void)
{
    const int pruned = jackRegistryPruneDeadServers();
    if (pruned > 0)
        fprintf(stderr, "jack-registry-prune: freed %d slots of servers that are gone\n", pruned);
    return pruned < 0 ? 1 : 0;
}
