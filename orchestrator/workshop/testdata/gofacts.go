// Prints, for each Go file named on the command line, the facts the source
// rules read of it, as Go's own parser sees them, so that the tests can hold
// our scanner to it.
package main

import (
	"encoding/json"
	"go/ast"
	"go/parser"
	"go/token"
	"go/types"
	"os"
)

type imp struct {
	Alias     string `json:"alias"`
	AliasLine int    `json:"aliasLine"`
	Path      string `json:"path"`
	Line      int    `json:"line"`
}

type decl struct {
	Kind        string `json:"kind"`
	Name        string `json:"name"`
	Line        int    `json:"line"`
	KeywordLine int    `json:"keywordLine"`
	Generic     bool   `json:"generic"`
}

type visit struct {
	Kind     string `json:"kind"`
	X        string `json:"x"`
	Name     string `json:"name"`
	FirstArg string `json:"firstArg"`
	Line     int    `json:"line"`
}

type facts struct {
	File         string   `json:"file"`
	Parses       bool     `json:"parses"`
	Package      string   `json:"package"`
	PackageLine  int      `json:"packageLine"`
	Imports      []imp    `json:"imports"`
	Decls        []decl   `json:"decls"`
	RequestNames []string `json:"requestNames"`
	WriterNames  []string `json:"writerNames"`
	Walk         []visit  `json:"walk"`
}

func main() {
	out := []facts{}
	for _, name := range os.Args[1:] {
		src, err := os.ReadFile(name)
		if err != nil {
			panic(err)
		}
		fset := token.NewFileSet()
		f, err := parser.ParseFile(fset, name, src, parser.SkipObjectResolution)
		line := func(p token.Pos) int { return fset.Position(p).Line }
		r := facts{File: name, Parses: err == nil, Imports: []imp{}, Decls: []decl{}, RequestNames: []string{},
			WriterNames: []string{}, Walk: []visit{}}
		if err != nil {
			out = append(out, r)
			continue
		}
		r.Package = f.Name.Name
		r.PackageLine = line(f.Name.Pos())
		for _, d := range f.Decls {
			switch d := d.(type) {
			case *ast.FuncDecl:
				k := "func"
				if d.Recv != nil {
					k = "method"
				}
				r.Decls = append(r.Decls, decl{k, d.Name.Name, line(d.Name.Pos()), line(d.Type.Func),
					d.Recv == nil && d.Type.TypeParams != nil})
			case *ast.GenDecl:
				for _, s := range d.Specs {
					switch s := s.(type) {
					case *ast.ImportSpec:
						i := imp{Path: s.Path.Value, Line: line(s.Path.Pos())}
						if s.Name != nil {
							i.Alias = s.Name.Name
							i.AliasLine = line(s.Name.Pos())
						}
						r.Imports = append(r.Imports, i)
					case *ast.TypeSpec:
						r.Decls = append(r.Decls, decl{"type", s.Name.Name, line(s.Name.Pos()), line(d.TokPos),
							s.TypeParams != nil})
					case *ast.ValueSpec:
						for _, n := range s.Names {
							r.Decls = append(r.Decls, decl{d.Tok.String(), n.Name, line(n.Pos()), line(d.TokPos), false})
						}
					}
				}
			}
		}
		params := func(ft *ast.FuncType) {
			for _, field := range ft.Params.List {
				t := types.ExprString(field.Type)
				for _, n := range field.Names {
					if t == "*http.Request" {
						r.RequestNames = append(r.RequestNames, n.Name)
					}
					if t == "http.ResponseWriter" {
						r.WriterNames = append(r.WriterNames, n.Name)
					}
				}
			}
		}
		ast.Inspect(f, func(n ast.Node) bool {
			switch n := n.(type) {
			case *ast.FuncDecl:
				params(n.Type)
			case *ast.FuncLit:
				params(n.Type)
			case *ast.SelectorExpr:
				v := visit{Kind: "selector", Name: n.Sel.Name, Line: line(n.X.Pos())}
				if x, ok := n.X.(*ast.Ident); ok {
					v.X = x.Name
				}
				r.Walk = append(r.Walk, v)
			case *ast.GoStmt:
				r.Walk = append(r.Walk, visit{Kind: "go", Line: line(n.Go)})
			case *ast.CallExpr:
				v := visit{Kind: "call", Line: line(n.Fun.Pos())}
				switch fun := n.Fun.(type) {
				case *ast.Ident:
					v.Name = fun.Name
				case *ast.SelectorExpr:
					if x, ok := fun.X.(*ast.Ident); ok {
						v.Name = x.Name + "." + fun.Sel.Name
					}
				}
				if len(n.Args) > 0 {
					if a, ok := n.Args[0].(*ast.Ident); ok {
						v.FirstArg = a.Name
					}
				}
				r.Walk = append(r.Walk, v)
			}
			return true
		})
		out = append(out, r)
	}
	if err := json.NewEncoder(os.Stdout).Encode(out); err != nil {
		panic(err)
	}
}
