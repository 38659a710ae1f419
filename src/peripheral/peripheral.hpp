#pragma once
// The box's USB peripherals: the record of one attached peripheral (plain data), the list that
// owns their devices and keeps their state, the commands that reach the hardware (a handler per
// type: printers print, cash drawers open and tell their state), and their registration at the
// back end. The module's face; each part is a header of its own.

#include "peripheral/commands.hpp"
#include "peripheral/list.hpp"
#include "peripheral/printer_condition.hpp"
#include "peripheral/record.hpp"
#include "peripheral/registration.hpp"
