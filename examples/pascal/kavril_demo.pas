program kavril_demo;
{$mode objfpc}{$H+}

function setcom(port: PAnsiChar; data: PLongWord; count: LongInt): PAnsiChar;
  stdcall; external 'KAVRIL.dll';

var
  port: AnsiString;
  value: LongWord;
  code: Integer;
begin
  port := 'COM1';
  if ParamCount >= 1 then
    port := ParamStr(1);
  value := $A5;
  if ParamCount >= 2 then
  begin
    Val(ParamStr(2), value, code);
    if code <> 0 then
    begin
      WriteLn(StdErr, 'bad value: ', ParamStr(2));
      Halt(2);
    end;
  end;
  WriteLn(setcom(PAnsiChar(port), @value, 8));
end.
