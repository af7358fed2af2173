/* The dialog's number for the resource compiler, which reads only the preprocessor. The controls
   are not in the template: the window makes them from the window model's layout
   (app/window_model.h), under the update driver's control ids (app/controls.h). */
#ifndef VELTISP_WIN32_RESOURCE_H
#define VELTISP_WIN32_RESOURCE_H

#define IDD_VELTISP 102

#endif
