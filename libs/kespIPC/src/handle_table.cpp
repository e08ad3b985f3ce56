#include "handle_table.h"

namespace kesp {

// Never destroyed: a host may close its channel from an exit handler that
// runs after this library's static destructors.
HandleTable& Table() {
    static HandleTable* table = new HandleTable;
    return *table;
}

}  // namespace kesp
