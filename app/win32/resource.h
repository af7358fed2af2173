/* The dialog's numbers for the resource compiler, which reads only the preprocessor: template 102
   and its control ids. They are the update driver's (app/controls.h); main_window.cpp checks that
   the two lists agree. */
#ifndef VELTISP_WIN32_RESOURCE_H
#define VELTISP_WIN32_RESOURCE_H

#define IDD_VELTISP 102
#define IDC_EXIT 147
#define IDC_UPDATE 1004
#define IDC_PROGRESS 1008
#define IDC_FIRMWARE_VERSION 1073
#define IDC_UNUSED_PICTURE 1105
#define IDC_STATUS_PICTURE 1107
#define IDC_DIGIT_HUNDREDS 1116
#define IDC_DIGIT_TENS 1117
#define IDC_DIGIT_UNITS 1118
#define IDC_PERCENT 1119
#define IDC_RESULT_MARK 1120
#define IDC_UNUSED_PICTURE2 1121
#define IDC_UNUSED_PICTURE3 1122
#define IDC_STATUS_TEXT 1125

#endif
