// SPDX-License-Identifier: MIT
// -show: the device and each record as it comes, each control named by the evdev code that the
// driver's maps give it, so that a user finds the number of a stick, a trigger or a button.
#include "tarvik.h"

#include <libevdev/libevdev.h>

#include <cstdio>

void showdevice()
{
        if (axes < 0)
                printf("device %s: no joystick maps, numbers only\n", devicepath);
        else
                printf("device %s: %s, %d axes, %d buttons\n", devicepath,
                       devicename[0] ? devicename : "no name", axes, buttons);
        for (int i = 0; i < nprofilesread; i++)
                printf("profile %s\n", profilesread[i].file);
        if (nprofilesread == 0)
                printf("profile none\n");
}

// "axis 3 -12000 ABS_RX", "button 4 1 BTN_TL", "initial" after those of the driver's state.
void showrecord(unsigned type, unsigned number, int16_t value)
{
        const char *name = nullptr;
        bool initial = type & type_init;
        unsigned kind = type & ~type_init;
        if (kind == type_axis) {
                if (static_cast<int>(number) < axes && number < ABS_CNT)
                        name = libevdev_event_code_get_name(EV_ABS, axmap[number]);
                printf("axis %u %d", number, value);
        } else if (kind == type_button) {
                if (static_cast<int>(number) < buttons && number < nbuttoncodes)
                        name = libevdev_event_code_get_name(EV_KEY, btnmap[number]);
                printf("button %u %d", number, value);
        } else {
                printf("type 0x%02x %u %d\n", type, number, value);
                return;
        }
        printf("%s%s%s\n", name ? " " : "", name ? name : "", initial ? " initial" : "");
}
