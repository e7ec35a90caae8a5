export { AppFrame, type MenuItem } from "./layout";
export { Page, Button, Field, Notice, type Column, DataGrid } from "./parts";
export { TextInput, TextArea, NumberInput, MoneyInput, DateInput, EmailInput, Select, Toggle, RefPicker } from "./inputs";
export { TextCell, NumberCell, MoneyCell, DateCell, Check, Badge, RefCell, TextLine, Paragraphs } from "./cells";
export { Icon, iconNames, type IconName } from "./icons";
export { useList, useRecord } from "./data";
