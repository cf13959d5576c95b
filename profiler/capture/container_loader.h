// What a load of a container found, beyond its chunk list: whether the data
// held a whole container. A scan keeps every sound chunk before damage or a
// cut, so a truncated file still loads; this tells the two apart.
#pragma once

#include <string>

namespace QDMX {

class ContainerContext;

// Whether the loaded container is whole: compatible, and either closed by
// its index chunk or its last chunk ending where the data ends. Otherwise
// `reason` (when given) receives why not, naming the last sound chunk.
bool IsContainerComplete(ContainerContext& container, std::string* reason = nullptr);

}  // namespace QDMX
