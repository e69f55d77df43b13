@echo off
rem Runs the tunnel with the token kept in token.txt beside this file, so the
rem token never stands on a command line, where every user of this machine
rem could read it.
rem
rem   1. Put your tunnel token in token.txt in this folder (Notepad: a new
rem      file with the token as its only line, saved as token.txt in UTF-8).
rem   2. Start this file: double-click it, or from a console
rem        quillmere-tunnel.cmd [more options, e.g. --stats 60]
rem      It renews the tunnel every 60 seconds (--auto-renew); the options
rem      after its name are handed on ("quillmere-tunnel.exe --help" lists
rem      them all).
rem   3. Ctrl+C, Ctrl+Break or closing the console window stops the tunnel.
rem
rem Settings come from the environment (README.txt lists them); set them
rem here, before the last lines, for example for a UDP server on another
rem address of this network:
rem   set QM_LOCAL_HOST=192.168.1.20
setlocal
set "here=%~dp0"
if not exist "%here%token.txt" goto no_token
"%here%quillmere-tunnel.exe" --token-file "%here%token.txt" --auto-renew %*
exit /b %ERRORLEVEL%

:no_token
echo quillmere-tunnel.cmd: no token: put your token in "%here%token.txt" 1>&2
exit /b 2
