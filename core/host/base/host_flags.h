// core/host/base/host_flags.h: the frame loop's flags that the layers below the program read
// (the program sets them; core/packs, core/native and core/ui only ask). Any thread.
#pragma once

// 1 while run-ahead, a rewind step or a stress mode runs frames off the committed timeline.
int host_speculating(void);
void host_set_speculating(int on);
