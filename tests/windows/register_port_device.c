/* register_port_device add INSTANCE_ID [FRIENDLY_NAME] | remove INSTANCE_ID
 * Registers (or removes) a device of the Ports class, as wine-prefix.sh does
 * for the simulator's COM5. */
#include <stdio.h>
#include <string.h>

#include "port_devices.h"

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "add") == 0) {
        if (port_device_add(argv[2], argc >= 4 ? argv[3] : NULL))
            return 0;
    } else if (argc == 3 && strcmp(argv[1], "remove") == 0) {
        if (port_device_remove(argv[2]))
            return 0;
    } else {
        fprintf(stderr, "usage: register_port_device add INSTANCE_ID [FRIENDLY_NAME] | remove INSTANCE_ID\n");
        return 2;
    }
    fprintf(stderr, "register_port_device: %s %s failed\n", argv[1], argv[2]);
    return 1;
}
