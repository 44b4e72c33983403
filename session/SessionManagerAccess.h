// The process's session manager. The library environment owns it and registers it here at
// initialisation (and null at finalisation); code that needs session counts asks here.
#pragma once

class CP11SessionManager;

void SetProcessSessionManager(CP11SessionManager* manager);
// Null while no library environment is initialised.
CP11SessionManager* GetProcessSessionManager();
