/*
 * The application and dialog framework that the installer is written against:
 * the application object, windows and dialogs built from resource templates,
 * message maps, message boxes, icons and resource lookup.
 *
 * On the device (UNDER_CE) this is the platform's framework, used as a shared
 * library.  On the host the same classes are implemented by the dialog
 * framework in host/dialog, which creates the dialog from the compiled
 * template and runs its modal loops on a source of user actions.
 *
 * The header is read by the installer's C++98 sources, so it stays C++98.
 */
#ifndef CESEAM_AFXWIN_H
#define CESEAM_AFXWIN_H

/* The seam stands in for the platform's system headers. */
#if defined(__GNUC__) && !defined(UNDER_CE)
#pragma GCC system_header
#endif

/* On the device the framework's header comes first: it includes windows.h
 * itself, with its own settings, and refuses to follow it. */
#ifdef UNDER_CE
#include <afxwin.h>
#endif

#include "platform.h"

#ifndef UNDER_CE

/* The device's title-bar OK button; not in every SDK's headers. */
#ifndef WS_EX_CAPTIONOKBTN
#define WS_EX_CAPTIONOKBTN 0x80000000L
#endif

#define PASCAL

/* ---- window messages ------------------------------------------------------ */
#define WM_SETTEXT 0x000C
#define WM_GETTEXT 0x000D
#define WM_GETTEXTLENGTH 0x000E
#define WM_SETICON 0x0080
#define WM_INITDIALOG 0x0110
#define WM_COMMAND 0x0111
#define BM_GETCHECK 0x00F0
#define BM_SETCHECK 0x00F1
#define BM_GETSTATE 0x00F2
#define BM_CLICK 0x00F5
#define BN_CLICKED 0

#define BST_UNCHECKED 0
#define BST_CHECKED 1

#define ICON_SMALL 0
#define ICON_BIG 1

/* ---- ShowWindow ----------------------------------------------------------- */
#define SW_HIDE 0
#define SW_SHOWNORMAL 1
#define SW_SHOW 5

/* ---- message boxes and command ids ---------------------------------------- */
#define MB_OK 0x00000000L
#define MB_OKCANCEL 0x00000001L
#define MB_TYPEMASK 0x0000000FL
#define IDOK 1
#define IDCANCEL 2

/* ---- resource types ------------------------------------------------------- */
#define RT_ICON MAKEINTRESOURCE(3)
#define RT_DIALOG MAKEINTRESOURCE(5)
#define RT_GROUP_ICON MAKEINTRESOURCE(14)
#define RT_VERSION MAKEINTRESOURCE(16)

/* ---- window styles -------------------------------------------------------- */
#define WS_POPUP 0x80000000L
#define WS_CHILD 0x40000000L
#define WS_VISIBLE 0x10000000L
#define WS_DISABLED 0x08000000L
#define WS_CAPTION 0x00C00000L
#define WS_BORDER 0x00800000L
#define WS_DLGFRAME 0x00400000L
#define WS_SYSMENU 0x00080000L
#define WS_GROUP 0x00020000L
#define WS_TABSTOP 0x00010000L
#define WS_EX_APPWINDOW 0x00040000L

#define DS_SETFONT 0x40L
#define DS_MODALFRAME 0x80L
#define DS_CENTER 0x0800L

#define BS_PUSHBUTTON 0x00000000L
#define BS_DEFPUSHBUTTON 0x00000001L
#define BS_CHECKBOX 0x00000002L
#define BS_AUTOCHECKBOX 0x00000003L
#define BS_TYPEMASK 0x0000000FL

#define MAKEWPARAM(lo, hi) ((WPARAM)(DWORD)MAKELONG(lo, hi))

CESEAM_BEGIN_C
CESEAM_API HICON WINAPI LoadIconW(HINSTANCE module, LPCWSTR name);
CESEAM_API LRESULT WINAPI SendMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
CESEAM_API int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
CESEAM_API HWND WINAPI GetDesktopWindow(void);
CESEAM_END_C

#define AFX_CLASS_EXPORT __attribute__((visibility("default")))
#define AFX_API __attribute__((visibility("default")))

class CWnd;
class CWinApp;
class CCmdTarget;

/* ---- message maps --------------------------------------------------------- */
/* A map is a table of entries ending in an AfxSig_end entry, plus a link to the
 * base class's map; dispatch searches the class's own table first and then
 * each base's in turn. */
enum AfxSig {
    AfxSig_end = 0,
    AfxSigCmd_v = 1 /* void handler(void) */
};

typedef void (CCmdTarget::*AFX_PMSG)(void);

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    UINT_PTR nSig;
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP *(PASCAL *pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY *lpEntries;
};

#define DECLARE_MESSAGE_MAP()                                 \
protected:                                                    \
    static const AFX_MSGMAP *PASCAL GetThisMessageMap();      \
    virtual const AFX_MSGMAP *GetMessageMap() const;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                       \
    const AFX_MSGMAP *theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP *PASCAL theClass::GetThisMessageMap()                           \
    {                                                                                \
        typedef theClass ThisClass;                                                  \
        typedef baseClass TheBaseClass;                                              \
        static const AFX_MSGMAP_ENTRY afxMessageEntries[] = {

#define ON_COMMAND_RANGE_V(code, first, last, memberFxn)                             \
    {WM_COMMAND, (UINT)(code), (UINT)(first), (UINT)(last), (UINT_PTR)AfxSigCmd_v,  \
     static_cast<AFX_PMSG>(&ThisClass::memberFxn)},

#define ON_BN_CLICKED(id, memberFxn) ON_COMMAND_RANGE_V(BN_CLICKED, id, id, memberFxn)
#define ON_COMMAND(id, memberFxn) ON_COMMAND_RANGE_V(0, id, id, memberFxn)

#define END_MESSAGE_MAP()                                                            \
    {0, 0, 0, 0, (UINT_PTR)AfxSig_end, (AFX_PMSG)0}                                 \
    }                                                                                \
    ;                                                                                \
    static const AFX_MSGMAP afxMessageMap = {&TheBaseClass::GetThisMessageMap,       \
                                             &afxMessageEntries[0]};                 \
    (void)sizeof(ThisClass *);                                                       \
    return &afxMessageMap;                                                           \
    }

/* ---- command targets ------------------------------------------------------ */
class AFX_CLASS_EXPORT CCmdTarget {
public:
    CCmdTarget();
    virtual ~CCmdTarget();

    /* Routes a command (WM_COMMAND's id and notification code) through the
     * message map chain; TRUE when a handler took it. */
    virtual BOOL OnCmdMsg(UINT nID, int nCode);

    DECLARE_MESSAGE_MAP()

private:
    CCmdTarget(const CCmdTarget &);
    CCmdTarget &operator=(const CCmdTarget &);
};

/* Data exchange between a dialog's controls and its members. */
class AFX_CLASS_EXPORT CDataExchange {
public:
    CDataExchange(CWnd *pDlgWnd, BOOL bSaveAndValidate)
        : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd)
    {
    }
    BOOL m_bSaveAndValidate;
    CWnd *m_pDlgWnd;
};

/* ---- windows -------------------------------------------------------------- */
class AFX_CLASS_EXPORT CWnd : public CCmdTarget {
public:
    CWnd();
    virtual ~CWnd();

    HWND m_hWnd;

    HWND GetSafeHwnd() const;
    /* The control object of a child id, or NULL; owned by the framework and
     * valid while the window exists. */
    CWnd *GetDlgItem(int nID) const;
    /* Returns TRUE when the window was visible before. */
    BOOL ShowWindow(int nCmdShow);
    BOOL IsWindowVisible() const;
    /* Centres on the alternate owner, or on the owner, or on the screen. */
    void CenterWindow(CWnd *pAlternateOwner = NULL);
    /* A message box owned by this window; returns the button that closed it. */
    int MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption = NULL, UINT nType = MB_OK);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL UpdateData(BOOL bSaveAndValidate = TRUE);

    static CWnd *PASCAL GetDesktopWindow();

    /* The window procedure of a window that has an object attached. */
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);

protected:
    virtual void DoDataExchange(CDataExchange *pDX);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()
};

/* ---- dialogs -------------------------------------------------------------- */
class AFX_CLASS_EXPORT CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd *pParentWnd = NULL);
    virtual ~CDialog();

    /* Creates the dialog from its template, runs it modally and returns the
     * result given to EndDialog (-1 when the template cannot be found). */
    virtual int DoModal();
    virtual BOOL OnInitDialog();
    void EndDialog(int nResult);

    UINT m_nIDHelp;
    CWnd *m_pParentWnd;

protected:
    virtual void OnOK();
    virtual void OnCancel();

    DECLARE_MESSAGE_MAP()
};

/* ---- the application ------------------------------------------------------ */
class AFX_CLASS_EXPORT CWinApp : public CCmdTarget {
public:
    /* NULL: the framework's default name, the program's module name. */
    explicit CWinApp(LPCTSTR lpszAppName = NULL);
    virtual ~CWinApp();

    virtual BOOL InitApplication();
    /* FALSE ends the program without entering the message loop. */
    virtual BOOL InitInstance();
    virtual int Run();
    virtual int ExitInstance();

    CWnd *m_pMainWnd;
    LPCTSTR m_pszAppName;
    HINSTANCE m_hInstance;

    DECLARE_MESSAGE_MAP()
};

AFX_API CWinApp *AfxGetApp();
AFX_API HINSTANCE AfxGetInstanceHandle();
AFX_API HINSTANCE AfxGetResourceHandle();
/* The module that holds the resource of this name and type. */
AFX_API HINSTANCE AfxFindResourceHandle(LPCTSTR lpszName, LPCTSTR lpszType);
/* The framework's program entry: runs the application object. */
AFX_API int AfxWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPTSTR lpCmdLine,
                       int nCmdShow);

#endif /* UNDER_CE */

#endif /* CESEAM_AFXWIN_H */
