/* Stand-in for the platform's winuser.h: icons, messages and message boxes.
 * The Windows CE reference pages "LoadIcon", "SendMessage", "MessageBox" and
 * "GetDesktopWindow" name Winuser.h (Coredll.lib).  Message and notification
 * values: "WM_SETICON", "BM_GETCHECK" (BST_CHECKED), "ShowWindow" (SW_HIDE,
 * SW_SHOW), "MessageBox" (MB_OK), and "Resource Types" (RT_GROUP_ICON is
 * MAKEINTRESOURCE(14)),
 * https://learn.microsoft.com/en-us/windows/win32/menurc/resource-types */
#ifndef STANDIN_WINUSER_H
#define STANDIN_WINUSER_H

#include <windef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW
#define RT_GROUP_ICON MAKEINTRESOURCE(14)

#define WM_SETICON 0x0080
#define ICON_SMALL 0
#define ICON_BIG 1
#define BM_GETCHECK 0x00F0
#define BST_CHECKED 0x0001
#define SW_HIDE 0
#define SW_SHOW 5
#define MB_OK 0x00000000L

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName);
LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam);
int WINAPI MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);
HWND WINAPI GetDesktopWindow(void);

#ifdef __cplusplus
}
#endif

#endif
