export { Button, type ButtonProps, DataGrid } from "./parts";
export * from "./icons";
